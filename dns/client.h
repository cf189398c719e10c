// Upstream DNS clients. The plain client sends each query over a connection
// of its own (UDP, or TCP with the two-byte length prefix) and asks once
// more over TCP when the UDP answer is truncated.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/dnsmsg/msg.h"
#include "common/net/conn.h"
#include "common/task/context.h"

namespace nimbra::dns {

inline const ErrorKind ErrIdMismatch{"id mismatch"};

// The upstream-client interface of every DNS client.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::string Address() const = 0;
  // The query must hold at least one question.
  virtual Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) = 0;
  virtual void ResetConnection() = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Opens a connection to a nameserver: network "udp" (a datagram connection
// whose writes go to the server) or "tcp", target "host:port". The tunnel's
// DNS dialer plugs in here; NewPlainClient without one dials directly
// through the system dialer.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(task::Context, std::string, std::string)>;
// The system dialer as a DialFunc: what a client given no dialer uses.
Task<Result<net::ConnPtr>> DirectDial(task::Context ctx, std::string network, std::string address);

inline constexpr uint16_t kDefaultUDPSize = 4096;
inline constexpr auto kExchangeTimeout = std::chrono::seconds(5);

// One query over an open connection (stream: length-prefixed), bounded by
// `timeout` through the connection's deadlines. Over a datagram connection
// answers with a foreign id are skipped; over a stream they fail with
// ErrIdMismatch.
Task<Result<msg::Msg>> ExchangeConn(net::Conn& conn, const msg::Msg& query, bool stream,
                                    std::chrono::steady_clock::duration timeout = kExchangeTimeout);

// address "host:port"; network beginning with "tcp" gives TCP, anything
// else UDP.
ClientPtr NewPlainClient(std::string address, std::string network, DialFunc dial = nullptr);

}  // namespace nimbra::dns
