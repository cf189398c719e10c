// HTTP/1.1 bodies as streams for the split-HTTP carrier: a reader of a
// message body (Content-Length, chunked, or to the end of the stream) and a
// chunked writer. Both work on a connection they do not own: closing them
// closes nothing below.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/http1/http1.h"
#include "common/net/conn.h"

namespace nimbra::xhttp::h1 {

enum class Framing { kNone, kLength, kChunked, kToEOF };

// The framing of a request body (kNone without either header; a malformed
// length or an unknown transfer coding is an error).
Result<std::pair<Framing, uint64_t>> RequestFraming(const http1::Header& h);
Result<std::pair<Framing, uint64_t>> ResponseFraming(const http1::Response& r);

class BodyReader final : public net::Conn {
 public:
  // `rest`: bytes already read past the head.
  BodyReader(net::ConnPtr c, pool::Buffer rest, Framing f, uint64_t length);

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes) override { co_return Fail(ErrNotSupported); }
  // Closes the connection below (the body cannot be given up otherwise).
  Result<> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }

  // The whole body, failing beyond `limit` bytes (without reading them).
  Task<Result<std::string>> ReadAll(size_t limit);
  // True once the body has been read to its end.
  bool Done() const { return done_; }
  // Bytes read past the body (the next message's), handed over once.
  pool::Buffer TakeRest();

 private:
  Task<Result<size_t>> Fill();
  Task<Result<std::string>> Line(size_t limit);
  size_t Take(net::MutableBytes buf, size_t max);

  net::ConnPtr conn_;
  std::vector<std::byte> buf_;
  size_t off_ = 0;
  Framing framing_;
  uint64_t left_ = 0;  // of the body (length) or of the current chunk
  bool done_ = false;
  bool in_chunk_ = false;
};

// Writes each buffer as one chunk; Finish writes the last chunk.
Task<Result<>> WriteChunk(net::Conn& c, net::ConstBytes b);
Task<Result<>> FinishChunks(net::Conn& c);

}  // namespace nimbra::xhttp::h1
