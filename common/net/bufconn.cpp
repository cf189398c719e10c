/*
 * Serves reads, peeks and discards from one pooled buffer, which Fill tops up with single reads
 * from the wrapped connection. Peeked bytes stay in the buffer until a later Read, ReadByte or
 * Discard consumes them or ReadCached hands them over. The last byte consumed is remembered so
 * that UnreadByte can restore it once.
 */
#include "common/net/bufconn.h"

#include <algorithm>
#include <cstring>

namespace nimbra::net {

BufferedConn::BufferedConn(ConnPtr c, ConstBytes already_read) : WrapperConn(std::move(c)) {
  // A longer prefix enlarges the buffer to fit: 6000 bytes give a size_ of 6000, which also
  // becomes the limit for Peek.
  size_ = std::max(kSize, already_read.size());
  if (!already_read.empty()) {
    buf_ = pool::Buffer(size_);
    buf_.Reset();
    buf_.Write(already_read);
    peeked_ = true;
  }
}

void BufferedConn::ReleaseIfEmpty() {
  if (buf_.Empty()) buf_.Release();
}

Task<Result<size_t>> BufferedConn::Fill() {
  if (!buf_.Cap()) {
    buf_ = pool::Buffer(size_);
    buf_.Reset();
  } else if (buf_.Start() > 0) {
    // Slide the content to the front to make room.
    auto content = buf_.Content();
    // Source and target may overlap, hence memmove.
    std::memmove(buf_.Data(), content.data(), content.size());
    buf_.Reset();
    buf_.Extend(content.size());
  }
  // Capped so that the content never exceeds size_: with 1000 of 4096 bytes held, at most 3096 are
  // read. Callers come here only with less than size_ buffered, as the wrapped Read needs a
  // non-empty span.
  auto free = buf_.Free().first(std::min(buf_.Free().size(), size_ - buf_.Len()));
  auto r = co_await conn_->Read(free);
  if (r) buf_.Extend(*r);
  // A wait that ended without bytes (a peek cut short by its deadline) must
  // not leave an idle connection holding the storage.
  ReleaseIfEmpty();
  co_return r;
}

Task<Result<size_t>> BufferedConn::Read(MutableBytes buf) {
  // Views handed out earlier (Peek, ReadCached) end here.
  ReleaseIfEmpty();
  if (buf.empty()) co_return 0;
  if (buf_.Empty()) {
    // A request at least as large as the buffer gains nothing from it, so the bytes go straight to
    // the caller without a second copy.
    if (direct_ || buf.size() >= size_) {
      auto r = co_await conn_->Read(buf);
      if (r && *r > 0) last_byte_ = static_cast<int>(buf[*r - 1]);
      co_return r;
    }
    auto r = co_await Fill();
    if (!r) co_return r;
  }
  size_t n = std::min(buf.size(), buf_.Len());
  std::memcpy(buf.data(), buf_.Content().data(), n);
  buf_.Advance(n);
  last_byte_ = static_cast<int>(buf[n - 1]);
  ReleaseIfEmpty();
  co_return n;
}

Task<Result<std::byte>> BufferedConn::ReadByte() {
  ReleaseIfEmpty();
  while (buf_.Empty()) {
    auto r = co_await Fill();
    if (!r) co_return Fail(r.error());
  }
  std::byte b = buf_.Content()[0];
  buf_.Advance(1);
  last_byte_ = static_cast<int>(b);
  co_return b;
}

Result<> BufferedConn::UnreadByte() {
  if (last_byte_ < 0) return Fail(ErrInvalidUnreadByte);
  // Consumed space in front of the content is reused by stepping the start back one byte.
  if (buf_.Start() > 0) {
    (void)buf_.ExtendHeader(1);
  } else if (buf_.Empty()) {
    // Read may have released the storage or bypassed it, so the byte gets a buffer of its own.
    if (!buf_.Cap()) buf_ = pool::Buffer(size_);
    buf_.Reset();
    buf_.Extend(1);
  } else {
    return Fail(ErrInvalidUnreadByte);
  }
  buf_.Content()[0] = static_cast<std::byte>(last_byte_);
  last_byte_ = -1;
  return Ok();
}

Task<Result<size_t>> BufferedConn::Discard(size_t n) {
  size_t done = 0;
  while (done < n) {
    if (buf_.Empty()) {
      auto r = co_await Fill();
      if (!r) co_return Fail(r.error());
    }
    size_t k = std::min(n - done, buf_.Len());
    buf_.Advance(k);
    done += k;
  }
  last_byte_ = -1;
  ReleaseIfEmpty();
  co_return done;
}

Task<PeekResult> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  direct_ = false;
  // Without the cap the loop could never finish for n above size_. Peek(5000) on a 4096-byte
  // buffer gathers 4096 bytes, then returns them with ErrBufferFull.
  size_t want = std::min(n, size_);
  while (buf_.Len() < want) {
    auto r = co_await Fill();
    // Bytes gathered before the error are returned and also stay buffered, so a later read still
    // delivers them.
    if (!r) co_return PeekResult{buf_.Content(), r.error()};
  }
  last_byte_ = -1;
  if (n > size_) co_return PeekResult{buf_.Content(), Error(ErrBufferFull)};
  co_return PeekResult{buf_.Content().first(want), std::nullopt};
}

std::optional<pool::Buffer> BufferedConn::ReadCached() {
  if (buf_.Empty()) {
    buf_.Release();
    direct_ = true;
    return std::nullopt;
  }
  // The storage goes with the bytes: the relay drops it after writing them,
  // and an idle relayed connection, which never reads through this layer
  // again, holds no buffer.
  auto out = std::move(buf_);
  last_byte_ = -1;
  return out;
}

BufferedConnPtr NewBufferedConn(ConnPtr c) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) return b;
  return std::make_shared<BufferedConn>(std::move(c));
}

ConnPtr WarpConnWithBioReader(ConnPtr c, ConstBytes buffered) {
  if (buffered.empty()) return c;
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) {
    auto own = b->BufferedBytes();
    // The same address and length mean that c still holds these bytes itself; another layer would
    // deliver them twice.
    if (own.data() == buffered.data() && own.size() == buffered.size()) return c;
  }
  return std::make_shared<BufferedConn>(std::move(c), buffered);
}

}  // namespace nimbra::net
