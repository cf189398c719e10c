/*
 * Collects a client's first bytes and cuts the ClientHello out of them. ReadClientHello feeds each
 * read to HelloAssembler, whose Step walks the whole records in buffered_ and joins their payloads
 * in message_. A result other than kMore is final, and the raw bytes are handed back in either
 * case so that they can be replayed.
 */
#include "listener/reality/hello.h"

#include <array>

#include "component/tlsengine/messages.h"

namespace nimbra::reality {

namespace te = tlsengine;

HelloAssembler::State HelloAssembler::Feed(te::ByteView in) {
  if (state_ != State::kMore) return state_;
  buffered_.insert(buffered_.end(), in.begin(), in.end());
  state_ = Step();
  return state_;
}

HelloAssembler::State HelloAssembler::Step() {
  for (;;) {
    auto rest = te::ByteView(buffered_).subspan(at_);
    if (rest.empty()) return at_ < kMaxHello ? State::kMore : State::kNotHello;
    if (rest[0] != te::kHandshake) return State::kNotHello;
    auto len = te::RecordLength(rest);
    if (!len) return State::kNotHello;
    // A record is taken only whole, so the answer does not depend on how
    // the bytes were cut into reads.
    if (at_ + std::max(*len, te::kHeaderLen) > kMaxHello) return State::kNotHello;
    if (*len == 0 || *len > rest.size()) return State::kMore;
    auto payload = rest.subspan(te::kHeaderLen, *len - te::kHeaderLen);
    message_.insert(message_.end(), payload.begin(), payload.end());
    at_ += *len;
    if (message_.size() < 4) continue;
    if (message_[0] != te::msg::kClientHello) return State::kNotHello;
    // The length is 24-bit big-endian and excludes the 4-byte header: length bytes 00 02 00 give n
    // = 512, a message of 516 bytes.
    size_t n = size_t{message_[1]} << 16 | size_t{message_[2]} << 8 | message_[3];
    if (n + 4 > kMaxHello) return State::kNotHello;
    if (message_.size() >= n + 4) {
      // Drops handshake bytes that follow the hello from the message; buffered_ still has them.
      message_.resize(n + 4);
      return State::kHello;
    }
  }
}

Task<ReadHello> ReadClientHello(net::Conn& c) {
  HelloAssembler a;
  std::array<std::byte, 4096> buf;
  while (a.state() == HelloAssembler::State::kMore) {
    auto r = co_await c.Read(buf);
    if (!r) break;
    a.Feed(te::ByteView(reinterpret_cast<const uint8_t*>(buf.data()), *r));
  }
  ReadHello out;
  if (a.state() == HelloAssembler::State::kHello) out.hello = a.TakeHello();
  out.buffered = std::move(a.Buffered());
  co_return out;
}

}  // namespace nimbra::reality
