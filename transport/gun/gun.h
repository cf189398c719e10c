// The gRPC-style tunnel: a proxy stream carried as the request body and the
// response body of one HTTP/2 call, every write one length-prefixed gRPC
// message whose protocol-buffer body holds the bytes as field 1:
//   00 | length (4, big-endian) = 1 + k + L | 0A | L as varint (k bytes) | L bytes
// Client: a pool of HTTP/2 transports per outbound (Client), each dialling
// its connections through the caller (TLS with ALPN "h2" unless REALITY);
// Dial opens one call. Server: ServerHandler answers calls on the service
// path and hands each as a stream to the protocol server.
//
// The message reader strips the framing in place, so no message is ever
// buffered whole; a message whose varint disagrees with its length prefix
// fails the stream with "invalid length" instead of putting it out of step.
// The carrier never closes the stream it is given; the HTTP/2 session owns
// its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http2/http2.h"
#include "common/net/conn.h"
#include "common/net/wrapper.h"
#include "common/task/context.h"

namespace nimbra::gun {

inline const ErrorKind ErrInvalidLength{"invalid length"};
inline const ErrorKind ErrUnexpectedALPN{"http2: unexpected ALPN protocol"};
// The largest message prefix: 6 bytes and a 10-byte varint.
inline constexpr size_t kFrontHeadroom = 16;
inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";

struct Config {
  std::string ServiceName;  // empty: "GunService"
  std::string UserAgent;    // empty: kDefaultUserAgent
  std::string Host;         // authority of every call
  int PingInterval = 0;     // seconds; 0: no pings
};

// "/" + name + "/Tun", or the name itself when it begins with "/".
std::string ServicePath(std::string_view service_name);

// Writes the prefix of a message of `len` payload bytes into out (room for
// kFrontHeadroom) and returns its size.
size_t EncodePrefix(std::byte* out, uint64_t len);

// The streaming decoder of the message framing. Decode takes bytes as they
// came and moves the payload bytes among them to the front of the same
// span, returning how many there are; the prefixes are consumed. A peer's
// lengths never size anything: payload goes where the caller's buffer is.
class MessageDecoder {
 public:
  Result<size_t> Decode(net::MutableBytes in_out);
  // True while a prefix has been started but not finished (an end of
  // stream there is a plain end of stream, inside the varint it is not).
  bool InPrefix() const { return state_ != State::kStart && state_ != State::kPayload; }
  bool InVarint() const { return state_ == State::kVarint; }

 private:
  enum class State { kStart, kLength, kKey, kVarint, kPayload };
  State state_ = State::kStart;
  uint32_t need_ = 0;      // prefix bytes still to read
  uint32_t length_ = 0;    // the 4-byte length
  uint64_t varint_ = 0;
  uint32_t varint_bytes_ = 0;
  uint64_t remain_ = 0;    // payload bytes left in the current message
};

// The stream of one call, either side: reads decode the peer's body,
// writes send one message each.
class Conn final : public net::WrapperConn {
 public:
  // stream: the call's HTTP/2 stream; client: the response head is awaited
  // before the first read. on_close runs once at Close.
  Conn(http2::StreamPtr stream, bool client, std::function<void()> on_close = {});
  ~Conn() override;

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override;
  Result<> CloseWrite() override { return stream_->CloseWrite(); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  http2::StreamPtr stream_;
  bool client_;
  bool opened_ = false;
  MessageDecoder dec_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
};

// Dials and prepares one connection for a transport: the caller's dial,
// then TLS when configured (the session checks ALPN "h2" unless REALITY).
using DialFn = std::function<Task<Result<net::ConnPtr>>(task::Context)>;

// One HTTP/2 client with its own connections.
class Transport {
 public:
  Transport(DialFn dial, Config cfg);
  ~Transport();
  // Opens one call; fails when no connection could be had.
  Task<Result<net::ConnPtr>> Dial();
  void Close();
  int64_t Count() const { return count_->load(); }

 private:
  Config cfg_;
  std::string path_;
  http2::TransportPtr h2_;
  task::Context ctx_;
  task::CancelFunc cancel_;
  std::shared_ptr<std::atomic<int64_t>> count_ = std::make_shared<std::atomic<int64_t>>(0);
  std::once_flag closed_;
};
using TransportPtr = std::shared_ptr<Transport>;

// The TLS step of a transport's dial: fails with
// "http2: unexpected ALPN protocol %s, want h2" when the server chose
// another protocol (skipped for REALITY).
Result<> CheckALPN(const net::Conn& tls_conn);

// The pool of one outbound.
class Client {
 public:
  using Maker = std::function<TransportPtr()>;
  Client(Maker maker, int max_connections, int min_streams, int max_streams);
  Task<Result<net::ConnPtr>> Dial();
  Result<> Close();
  size_t Transports() const;

 private:
  TransportPtr Get();
  mutable std::mutex mu_;
  Maker maker_;
  int max_connections_, min_streams_, max_streams_;
  std::vector<TransportPtr> transports_;
};

// The server side: serves a call when its path is ServicePath(name), its
// method "POST" and its content type begins with "application/grpc"; any
// other request goes to fallback, or gets 404 without one.
using StreamHandler = std::function<Task<void>(net::ConnPtr)>;
http2::Session::Handler NewServerHandler(std::string service_name, StreamHandler handler,
                                         http2::Session::Handler fallback = {});

}  // namespace nimbra::gun
