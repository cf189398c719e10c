#include "transport/trusttunnel/server.h"

#include <charconv>

#include "log/log.h"
#include "transport/trusttunnel/protocol.h"

namespace nimbra::trusttunnel {

namespace {

void BadRequest(const http2::Stream& st, std::string_view why) {
  log::Errorln("process connection from %s: %s", st.RemoteAddr().String(), why);
}

// "host:port" with a name kept as a name; an IPv4-mapped IPv6 address is
// given as IPv4.
Result<packet::Socksaddr> ParseTarget(std::string_view authority) {
  NIMBRA_TRY(auto hp, net::SplitHostPort(authority));
  const auto& [host, port_text] = hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Fail(Error::New("invalid port in " + std::string(authority)));
  }
  if (host.empty()) return Fail(Error::New("missing host in " + std::string(authority)));
  if (auto ip = net::ParseIP(host)) return packet::Socksaddr::From(net::AddrPort(net::Unmap(*ip), uint16_t(port)));
  return packet::Socksaddr::Domain(host, uint16_t(port));
}

}  // namespace

Task<void> Service::ServeStream(http2::StreamPtr st) const {
  const auto& req = st->GetRequest();
  auto user = VerifyBasicAuth(http2::Find(req.headers, "proxy-authorization"), users_);
  if (!user) {
    (void)st->Respond({407, {}}, false);
    BadRequest(*st, "authorization failed");
    co_return;
  }
  if (req.method != "CONNECT") {
    (void)st->Respond({405, {}}, false);
    BadRequest(*st, "unexpected HTTP method " + req.method);
    co_return;
  }
  log::Debugln("[%s] request from %s", *user, st->RemoteAddr().String());
  log::Debugln("[%s] request to %s", *user, req.authority);
  const auto source = packet::Socksaddr::From(st->RemoteAddr().ip.Unmapped());
  if (req.authority == kICMPHost) {
    (void)st->Respond({501, {}}, false);
    co_return;
  }
  if (req.authority == kCheckHost) {
    (void)st->Respond({200, {}}, false);
    co_return;
  }
  if (req.authority == kUDPHost) {
    if (!st->Respond({200, {}})) co_return;
    auto pc = std::make_shared<PacketConn>(st, true);
    auto first = co_await pc->WaitReadFrom();
    if (!first) {
      (void)pc->Close();
      log::Errorln("read first packet of %s: %s", st->RemoteAddr().String(), first.error().Message());
      co_return;
    }
    const auto dst = packet::Socksaddr::From(first->from.Unmapped());
    pc->PutBack(std::move(*first));
    co_await h_.NewPacketConnection(std::move(pc), source, dst, *user);
    co_return;
  }
  auto target = ParseTarget(req.authority);
  if (!target) {
    // Refused before anything is dialled; the client sees its tunnel end.
    (void)st->Respond({400, {}}, false);
    BadRequest(*st, target.error().Message());
    co_return;
  }
  if (!st->Respond({200, {}})) co_return;
  co_await h_.NewConnection(st, source, *target, *user);
}

}  // namespace nimbra::trusttunnel
