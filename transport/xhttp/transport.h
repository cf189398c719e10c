// The HTTP layer under the split-HTTP client: a round tripper sends one
// request and gives an Exchange, whose writes are the request body and
// whose reads are the response body. NewTransport picks HTTP/1.1, HTTP/2
// or HTTP/3 by the ALPN list; a ReuseManager shares transports among the
// client's connections within the reuse limits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http2/http2.h"
#include "common/net/conn.h"
#include "common/task/context.h"
#include "transport/quic/connection.h"
#include "transport/xhttp/xhttp.h"

namespace nimbra::xhttp {

inline const ErrorKind ErrTransportClosed{"xhttp: transport closed"};

// One request in flight. Write/CloseWrite stream the request body (when
// the request was started with a streamed body); Read is the response body
// once WaitResponse has returned the status.
class Exchange : public net::Conn {
 public:
  struct Head {
    int status = 0;
    std::string text;  // "200 OK"
  };
  virtual Task<Result<Head>> WaitResponse() = 0;
};
using ExchangePtr = std::shared_ptr<Exchange>;

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends r's head (and r.body when it is not streamed: streamed == false
  // and r.has_body). Returns once the request is on a connection.
  virtual Task<Result<ExchangePtr>> Start(task::Context ctx, const Request& r, bool streamed) = 0;
  // Ends every connection of the transport (or gives a shared one back).
  virtual void Close() = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;
using TransportMaker = std::function<RoundTripperPtr()>;

// Opens the raw connection to the server (the caller's dialer).
using DialRawFunc = std::function<Task<Result<net::ConnPtr>>(task::Context)>;
// The TLS (or REALITY) step on it; isH2 asks for ALPN exactly "h2".
using WrapTLSFunc = std::function<Task<Result<net::ConnPtr>>(task::Context, net::ConnPtr, bool isH2)>;

// A QUIC connection with TLS to the server under the given transport
// settings (the caller's dialer, TLS and ALPN "h3").
using DialQUICFunc = std::function<Task<Result<quic::ConnectionPtr>>(task::Context, quic::TransportConfig)>;

// True when the ALPN list is exactly "h3": HTTP/3.
bool UsesH3(const std::vector<std::string>& alpn);
// True when the ALPN list makes NewTransport speak HTTP/2 (everything but
// exactly "http/1.1" or exactly "h3").
bool UsesH2(const std::vector<std::string>& alpn);

// keepAlive: HTTP/2 ping, or QUIC keep-alive, after that long without a
// frame (0: 45 s for HTTP/2, 10 s for QUIC; below 0: never).
RoundTripperPtr NewTransport(DialRawFunc dial, WrapTLSFunc wrap, const std::vector<std::string>& alpn,
                             std::chrono::seconds keepAlive, DialQUICFunc dialQUIC = nullptr);

// Shared transports of one client leg.
class ReuseManager : public std::enable_shared_from_this<ReuseManager> {
 public:
  // None without a configuration.
  static Result<std::shared_ptr<ReuseManager>> New(const std::shared_ptr<ReuseConfig>& cfg, TransportMaker maker);
  // A handle on a shared transport; its Close gives the use back.
  RoundTripperPtr GetTransport();
  void Close();
  size_t Entries() const;

  struct Entry {
    RoundTripperPtr transport;
    std::atomic<int32_t> open{0}, left{0}, reuse{0};
    int32_t max_reuse = 0;
    std::chrono::steady_clock::time_point unreusable_at{};
    std::atomic<bool> closed{false};
    void Release();
    void Shut();
  };

 private:
  int64_t max_concurrency_ = 0, max_connections_ = 0;
  Range reuse_times_, request_times_, reusable_secs_;
  TransportMaker maker_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
};
using ReuseManagerPtr = std::shared_ptr<ReuseManager>;

}  // namespace nimbra::xhttp
