/*
 * Takes one request stream from credentials to tunnel with the same template for HTTP/2 and
 * HTTP/3; small overloads hide how each protocol sends a head and stores headers. The order of
 * checks decides which status a client sees, and the handler runs only after a 200 has been sent.
 * The handler is awaited, so the coroutine and its hold on the stream last as long as the tunnel.
 */
#include "transport/trusttunnel/server.h"

#include <charconv>

#include "log/log.h"
#include "transport/trusttunnel/protocol.h"

namespace nimbra::trusttunnel {

namespace {

// Only logs: the status goes out separately through Answer.
void BadRequest(const net::Conn& st, std::string_view why) {
  log::Errorln("process connection from %s: %s", st.RemoteAddr().String(), why);
}

// "host:port" with a name kept as a name; an IPv4-mapped IPv6 address is
// given as IPv4.
Result<packet::Socksaddr> ParseTarget(std::string_view authority) {
  NIMBRA_TRY(auto hp, net::SplitHostPort(authority));
  const auto& [host, port_text] = hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end check is what refuses "80x". The range
  // check matters because of the later cast: 70000 would wrap to 4464. Port 0 passes.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Fail(Error::New("invalid port in " + std::string(authority)));
  }
  if (host.empty()) return Fail(Error::New("missing host in " + std::string(authority)));
  if (auto ip = net::ParseIP(host)) return packet::Socksaddr::From(net::AddrPort(net::Unmap(*ip), uint16_t(port)));
  return packet::Socksaddr::Domain(host, uint16_t(port));
}

// The answer's head; without a body the stream's sending side ends with it.
Task<bool> Answer(const http2::StreamPtr& st, int status, bool body = true) {
  co_return st->Respond({status, {}}, body).has_value();
}
Task<bool> Answer(const http3::RequestStreamPtr& st, int status, bool body = true) {
  http3::Response r;
  r.status = status;
  auto ok = co_await st->Respond(r);
  // Respond has no flag for a missing body here, so the sending side is closed after the head, and
  // only if the head went out.
  if (ok && !body) (void)st->CloseWrite();
  co_return ok.has_value();
}
std::string_view Header(const http2::StreamPtr& st, std::string_view name) {
  return http2::Find(st->GetRequest().headers, name);
}
std::string_view Header(const http3::RequestStreamPtr& st, std::string_view name) {
  return http3::Find(st->GetRequest().headers, name);
}

// The users and h references point into the Service, which must therefore outlive the coroutine;
// st is held by value.
template <typename StreamPtr>
Task<void> Serve(const std::map<std::string, std::string>& users, const ServiceHandler& h, StreamPtr st) {
  const auto& req = st->GetRequest();
  auto user = VerifyBasicAuth(Header(st, "proxy-authorization"), users);
  if (!user) {
    co_await Answer(st, 407, false);
    BadRequest(*st, "authorization failed");
    co_return;
  }
  if (req.method != "CONNECT") {
    co_await Answer(st, 405, false);
    BadRequest(*st, "unexpected HTTP method " + req.method);
    co_return;
  }
  log::Debugln("[%s] request from %s", *user, st->RemoteAddr().String());
  log::Debugln("[%s] request to %s", *user, req.authority);
  const auto source = packet::Socksaddr::From(st->RemoteAddr().ip.Unmapped());
  if (req.authority == kICMPHost) {
    co_await Answer(st, 501, false);
    co_return;
  }
  if (req.authority == kCheckHost) {
    co_await Answer(st, 200, false);
    co_return;
  }
  if (req.authority == kUDPHost) {
    // Answered before a datagram is awaited, or a client that waits for the head before sending
    // would wait forever.
    const bool answered = co_await Answer(st, 200);
    if (!answered) co_return;
    auto pc = std::make_shared<PacketConn>(st, true);
    // The handler needs a destination, and only the first frame carries one.
    auto first = co_await pc->WaitReadFrom();
    if (!first) {
      (void)pc->Close();
      log::Errorln("read first packet of %s: %s", st->RemoteAddr().String(), first.error().Message());
      co_return;
    }
    // Read before the move on the next line empties the packet.
    const auto dst = packet::Socksaddr::From(first->from.Unmapped());
    pc->PutBack(std::move(*first));
    co_await h.NewPacketConnection(std::move(pc), source, dst, *user);
    co_return;
  }
  // Parsed before the 200, while a malformed authority can still be given a status of its own.
  auto target = ParseTarget(req.authority);
  if (!target) {
    // Refused before anything is dialled; the client sees its tunnel end.
    co_await Answer(st, 400, false);
    BadRequest(*st, target.error().Message());
    co_return;
  }
  const bool answered = co_await Answer(st, 200);
  if (!answered) co_return;
  co_await h.NewConnection(st, source, *target, *user);
}

}  // namespace

Task<void> Service::ServeStream(http2::StreamPtr st) const { return Serve(users_, h_, std::move(st)); }
Task<void> Service::ServeStream(http3::RequestStreamPtr st) const { return Serve(users_, h_, std::move(st)); }

}  // namespace nimbra::trusttunnel
