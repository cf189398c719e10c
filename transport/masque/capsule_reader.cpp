/*
 * Cuts a body stream into capsules of varint type, varint length and value. Next parses the unread
 * range from off_ to end_ first and reads from the body only while a capsule is incomplete, so
 * bytes past one capsule wait for the next call.
 */
#include "transport/masque/capsule_reader.h"

#include <cstring>

#include <fmt/format.h>

#include "transport/quic/wire.h"

namespace nimbra::masque {

namespace {
constexpr size_t kReadChunk = 16 * 1024;
}

Task<Result<CapsuleReader::Item>> CapsuleReader::Next() {
  for (;;) {
    ByteView have(buf_.data() + off_, end_ - off_);
    quic::Reader r(have);
    uint64_t type = r.Varint();
    uint64_t len = r.Varint();
    if (r.Ok()) {
      if (len > max_) co_return Fail(Error(ErrMalformedCapsule).WithText(fmt::format("connect-ip: capsule of {} bytes", len)));
      if (r.Left() >= len) {
        Item it;
        it.type = type;
        it.value = pool::Buffer(std::max<size_t>(len, 1));
        it.value.Write(std::as_bytes(r.Take(len)));
        off_ += r.Pos();
        co_return it;
      }
    }
    // More bytes: room behind what is unread, moved to the front first.
    if (off_ > 0) {
      std::memmove(buf_.data(), buf_.data() + off_, end_ - off_);
      end_ -= off_;
      off_ = 0;
    }
    // With the header known, the buffer must hold the whole capsule: a 5-byte header and a
    // 20000-byte value need 20005, above the 16384 minimum. An unfinished header is parsed again
    // from its start.
    size_t want = std::max(kReadChunk, (r.Ok() ? size_t(len) + r.Pos() : 16));
    if (buf_.size() < want) buf_.resize(want);
    if (end_ == buf_.size()) buf_.resize(buf_.size() + kReadChunk);
    auto n = co_await body_.Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf_.data() + end_), buf_.size() - end_));
    if (!n) {
      if (n.error().Is(ErrEOF) && end_ != off_)
        co_return Fail(Error(ErrMalformedCapsule).WithText("connect-ip: stream ended inside a capsule"));
      co_return Fail(n.error());
    }
    end_ += *n;
  }
}

}  // namespace nimbra::masque
