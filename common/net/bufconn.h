// BufferedConn: a connection with a 4096-byte read buffer in front, so that
// the first bytes can be peeked (sniffing, telling protocols apart) without
// being lost. Buffered bytes are handed over to the relay in one piece by
// ReadCached, after which the layer is skipped. The buffer storage comes from
// the pool and goes back whenever the buffer runs empty.
#pragma once

#include <memory>
#include <optional>

#include "common/net/wrapper.h"

namespace nimbra::net {

inline const ErrorKind ErrBufferFull{"bufio: buffer full"};
inline const ErrorKind ErrInvalidUnreadByte{"bufio: invalid use of UnreadByte"};

// Bytes of a Peek (valid until the next read) and the error that cut it short.
struct PeekResult {
  ConstBytes bytes;
  std::optional<Error> err;
};

class BufferedConn final : public WrapperConn {
 public:
  static constexpr size_t kSize = 4096;

  explicit BufferedConn(ConnPtr c) : WrapperConn(std::move(c)) {}
  // A connection whose first bytes were already read from c (they come
  // first); Peeked starts true.
  BufferedConn(ConnPtr c, ConstBytes already_read);

  Task<Result<size_t>> Read(MutableBytes buf) override;
  Task<Result<std::byte>> ReadByte();
  // Puts back the last byte read; fails when there is none to put back.
  Result<> UnreadByte();
  Task<Result<size_t>> Discard(size_t n);
  size_t Buffered() const { return buf_.Len(); }
  // The buffered bytes themselves (valid until the next read).
  ConstBytes BufferedBytes() const { return buf_.Content(); }
  // The next n bytes without consuming them, reading as needed; more than
  // the buffer holds fails with ErrBufferFull after returning what fits.
  Task<PeekResult> Peek(size_t n);
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }

  std::optional<pool::Buffer> ReadCached() override;
  bool ReaderReplaceable() const override { return buf_.Empty(); }
  bool WriterReplaceable() const override { return true; }

 private:
  // One read from the wrapped connection into the free space.
  Task<Result<size_t>> Fill();
  void ReleaseIfEmpty();

  pool::Buffer buf_;
  size_t size_ = kSize;
  bool direct_ = false;  // ReadCached found the buffer empty: read straight through
  bool peeked_ = false;
  int last_byte_ = -1;
};

using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// c itself when it already is a BufferedConn, else a new one over c.
BufferedConnPtr NewBufferedConn(ConnPtr c);
// Takes back bytes that were read from c ahead of its user: c unchanged when
// there are none (or when they are c's own buffered bytes), else a
// BufferedConn that delivers them first, with Peeked true.
ConnPtr WarpConnWithBioReader(ConnPtr c, ConstBytes buffered);

}  // namespace nimbra::net
