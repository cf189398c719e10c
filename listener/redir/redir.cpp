#include "listener/redir/redir.h"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/socks5/addr.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/inbound/listen.h"

namespace nimbra::redir {

Result<net::AddrPort> OriginalDestination(int fd) {
  if (fd < 0) return Fail(Error::New("redir: not a kernel socket"));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int family = 0;
  socklen_t flen = sizeof family;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &flen) != 0) return Fail(Error::FromErrno(errno, "getsockopt"));
  int r = family == AF_INET6 ? ::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len)
                             : ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len);
  // A dual-stack socket carrying IPv4 keeps its original destination on the IPv4 side.
  if (r != 0 && family == AF_INET6) {
    len = sizeof ss;
    r = ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len);
  }
  if (r != 0) return Fail(Error::FromErrno(errno, "getsockopt(SO_ORIGINAL_DST)"));
  auto ap = inbound::ToAddrPort(ss);
  if (ap.IsValid()) return ap;
  return Fail(Error::New("redir: unknown address family"));
}

namespace {

struct Route {
  constant::Tunnel* tunnel = nullptr;
  inbound::Additions additions;
};

Task<void> Serve(net::ConnPtr conn, std::shared_ptr<const Route> s) {
  auto dst = OriginalDestination(conn->NativeHandle());
  // A client that reached the port itself, not through a redirect, reports
  // the port as its destination: routing it there again would loop.
  const bool self = dst && conn->LocalAddr().ip.Unmapped() == *dst;
  if (!dst || self) {
    (void)conn->Close();
    co_return;
  }
  auto target = socks5::AddrFromStdAddrPort(*dst);
  auto [c, m] = inbound::NewSocket(target, std::move(conn), constant::Type::REDIR, s->additions);
  co_await s->tunnel->HandleTCPConn(std::move(c), std::move(m));
}


}  // namespace

Result<ListenerPtr> Listener::New(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-REDIR"), inbound::WithSpecialRules("")};
  auto ex = task::Workers().Next();
  // Plain TCP: the original destination is not readable on a multipath socket.
  NIMBRA_TRY(auto l, inbound::ListenTcpPlain(ex, addr));
  auto s = std::make_shared<const Route>(Route{&tunnel, std::move(additions)});
  auto out = std::make_shared<Listener>();
  out->Start(ex, std::move(l), addr, [s](net::ConnPtr c) { return Serve(std::move(c), s); }, "redir");
  return out;
}

}  // namespace nimbra::redir
