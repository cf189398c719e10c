// An in-memory stream for the fuzz targets: reads hand out the input in
// slices of a chosen size, then end of stream; writes are counted and dropped
// (or kept, for a harness that encodes its input through them).
// Everything completes at once, so a handshake over it runs without a peer.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/net/conn.h"

namespace nimbra::fuzz {

class MemConn final : public net::Conn {
 public:
  // chunk 0: each read takes as much as the caller's buffer holds.
  MemConn(Executor ex, std::string_view in, size_t chunk) : ex_(std::move(ex)), in_(in), chunk_(chunk) {}

  Executor GetExecutor() const override { return ex_; }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    if (pos_ == in_.size()) co_return Fail(ErrEOF);
    size_t n = std::min(buf.size(), in_.size() - pos_);
    if (chunk_) n = std::min(n, chunk_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (closed_ || write_closed_) co_return Fail(ErrClosed);
    written_ += buf.size();
    if (sink_) sink_->append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  Result<> Close() override {
    closed_ = true;
    return Ok();
  }
  Result<> CloseWrite() override {
    write_closed_ = true;
    return Ok();
  }
  net::Addr LocalAddr() const override { return net::Addr::Tcp(net::AddrPort(asio::ip::make_address_v4("127.0.0.1"), 7890)); }
  net::Addr RemoteAddr() const override { return net::Addr::Tcp(net::AddrPort(asio::ip::make_address_v4("127.0.0.1"), 40000)); }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

  size_t Consumed() const { return pos_; }
  size_t Written() const { return written_; }
  // Keeps what is written in *s (a harness encoding an input with the
  // writers of the protocol it then reads).
  void KeepWrites(std::string* s) { sink_ = s; }

 private:
  Executor ex_;
  std::string_view in_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
  bool write_closed_ = false;
  std::string* sink_ = nullptr;
};

// The first input byte steers the target (read slice size, options); the
// rest is the payload.
struct Input {
  uint8_t flags = 0;
  std::string_view rest;
  static Input From(const uint8_t* data, size_t size) {
    if (size == 0) return {};
    return {data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)};
  }
  // 0 (whole buffer) or 1..7 bytes per read, from the low three bits.
  size_t Chunk() const { return flags & 7; }
  bool Flag(int bit) const { return flags >> bit & 1; }
};

}  // namespace nimbra::fuzz
