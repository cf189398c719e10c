// Test helpers shared by the Hysteria 2 tests: our server over a listener,
// echoing proxy streams (prefixed with the address asked for) and UDP
// sessions.
#pragma once

#include <string>
#include <vector>

#include "common/net/relay.h"
#include "common/task/spawn.h"
#include "transport/hysteria2/hysteria2.h"

namespace nimbra::hysteria2::testing {

inline Task<std::string> ReadAll(net::Conn& c) {
  std::string out;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

inline Task<void> EchoTcp(net::ConnPtr c, std::string address) {
  std::string head = address + "|";
  (void)co_await c->Write(net::AsBytes(head));
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    auto w = co_await c->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  net::CloseWrite(*c);
}

// Replies from `from`, or from the address each datagram was sent to.
inline Task<void> EchoUdp(UdpSessionPtr s, std::string from) {
  for (;;) {
    auto p = co_await s->Receive();
    if (!p) break;
    auto w = co_await s->Send(from.empty() ? p->address : from, p->payload);
    if (!w) break;
  }
}

// Echo handlers on the connections' own executors.
inline void SetEchoHandlers(ServerOptions& o, std::string udp_from = "") {
  o.on_tcp = [](net::ConnPtr c, std::string addr, std::string) {
    auto ex = c->GetExecutor();
    task::Spawn(ex, EchoTcp(std::move(c), std::move(addr)), "echo");
  };
  o.on_udp = [udp_from](UdpSessionPtr u, std::string, std::string) {
    auto ex = u->GetExecutor();
    task::Spawn(ex, EchoUdp(std::move(u), udp_from), "echo udp");
  };
}

inline Task<void> AcceptLoop(quic::ListenerPtr l, std::shared_ptr<const ServerOptions> opt) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) break;
    task::Spawn(
        (*c)->GetExecutor(),
        [](quic::ConnectionPtr c, std::shared_ptr<const ServerOptions> o) -> Task<void> {
          (void)co_await ServeConnection(c, o);
        }(*c, opt),
        "serve");
  }
}

}  // namespace nimbra::hysteria2::testing
