/*
 * Folds a list of dialer options into one DialConfig and opens TCP and UDP sockets according to
 * it. For TCP the system dialer splits the address, resolves a name unless it is an IP literal,
 * orders the addresses by family and tries them one at a time until one connects. BindSocket
 * applies the interface and the mark to the sockets of both protocols, for TCP before the connect
 * starts.
 */
#include "adapter/outbound/dialer.h"

#include <sys/socket.h>

#include <cstring>

#include "common/net/tcp.h"

namespace nimbra::outbound {

DialConfig ApplyDialOpts(const DialOpts& opts) {
  DialConfig c;
  // Later options overwrite earlier ones. The family kinds share one field, so
  // OnlySingleStack(true) followed by PreferIPv6 leaves PreferIPv6.
  for (const auto& o : opts) {
    switch (o.kind) {
      case DialOpt::Kind::Interface: c.iface = o.iface; break;
      case DialOpt::Kind::RoutingMark: c.mark = o.mark; break;
      case DialOpt::Kind::OnlySingleStack:
        // A false flag selects IPv6 only; it does not switch the restriction off.
        c.family = o.flag ? DialConfig::Family::IPv4Only : DialConfig::Family::IPv6Only;
        break;
      case DialOpt::Kind::PreferIPv4: c.family = DialConfig::Family::PreferIPv4; break;
      case DialOpt::Kind::PreferIPv6: c.family = DialConfig::Family::PreferIPv6; break;
      case DialOpt::Kind::TFO: c.tfo = o.flag; break;
      case DialOpt::Kind::MPTCP: c.mptcp = o.flag; break;
      case DialOpt::Kind::Resolver: c.resolver = o.resolver; break;
    }
  }
  return c;
}

namespace {

Result<> BindSocket(int fd, const DialConfig& cfg, bool loopback) {
  // A loopback target is not reachable through a physical interface, so the binding is left out
  // for it. The routing mark below still applies.
  if (!cfg.iface.empty() && !loopback) {
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, cfg.iface.data(), socklen_t(cfg.iface.size())) != 0)
      return Fail(Error::FromErrno(errno, "bind to interface " + cfg.iface));
  }
  if (cfg.mark != 0) {
    int mark = cfg.mark;
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0)
      return Fail(Error::FromErrno(errno, "set routing mark"));
  }
  return Ok();
}

// Addresses in the order the family setting asks for.
std::vector<net::IP> Order(const resolver::IPs& ips, DialConfig::Family f) {
  auto [v4, v6] = resolver::SortationAddr(ips);
  std::vector<net::IP> out;
  auto add = [&out](const resolver::IPs& l) { out.insert(out.end(), l.begin(), l.end()); };
  switch (f) {
    case DialConfig::Family::IPv4Only: add(v4); break;
    case DialConfig::Family::IPv6Only: add(v6); break;
    case DialConfig::Family::PreferIPv6: add(v6); add(v4); break;
    // Dual and PreferIPv4 both end up here and try IPv4 first. The two "only" families drop the
    // other list, so their result can be empty.
    default: add(v4); add(v6); break;
  }
  return out;
}

Task<Result<net::ConnPtr>> ConnectOne(task::Context ctx, DialConfig cfg, net::AddrPort to) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the cancel handler, whose posted close may run after this coroutine has returned.
  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  boost::system::error_code ec;
  sock->open(to.Tcp().protocol(), ec);
  if (ec) co_return Fail(Error::FromCode(ec, "dial tcp " + to.String()));
  NIMBRA_CO_TRY_VOID(BindSocket(sock->native_handle(), cfg, net::Unmap(to.addr).is_loopback()));
  auto reg = ctx.AfterFunc([sock, ex] {
    // Posting makes the close run on the socket's executor, whichever thread cancels the context.
    // The close then ends the pending connect with an error.
    asio::post(ex, [sock] {
      boost::system::error_code e;
      sock->close(e);
    });
  });
  auto [cec] = co_await sock->async_connect(to.Tcp(), use_nothrow);
  reg.Stop();
  // Checked before the connect result, so that a cancelled dial reports the context's error and
  // not the aborted connect it caused.
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (cec) co_return Fail(Error::FromCode(cec, "dial tcp " + to.String()));
  co_return net::NewTcpConn(std::move(*sock));
}

class SystemDialer final : public constant::Dialer {
 public:
  explicit SystemDialer(DialOpts opts) : cfg_(ApplyDialOpts(opts)) {}

  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address) override {
    NIMBRA_CO_TRY(auto hp, net::SplitHostPort(address));
    auto port = std::strtoul(hp.second.c_str(), nullptr, 10);
    // An empty port needs its own test, because strtoul turns it into 0, which would pass the
    // range check.
    if (hp.second.empty() || port > 65535) co_return Failf("dial {} {}: invalid port", network, address);
    resolver::IPs ips;
    if (auto ip = net::ParseIP(hp.first)) {
      ips.push_back(net::Unmap(*ip));
    } else {
      auto r = cfg_.resolver ? cfg_.resolver : resolver::ProxyServerResolver();
      auto found = co_await resolver::LookupIPWithResolver(ctx, hp.first, r);
      if (!found) co_return Fail(found.error());
      ips = std::move(*found);
    }
    auto order = Order(ips, cfg_.family);
    // Happens, for example, when IPv6Only meets a name that has only IPv4 addresses.
    if (order.empty()) co_return Fail(Error(resolver::ErrNoAddress).Wrap("dial " + network + " " + address));
    std::vector<Error> errs;
    for (const auto& ip : order) {
      auto c = co_await ConnectOne(ctx, cfg_, net::AddrPort(ip, static_cast<uint16_t>(port)));
      if (c) co_return std::move(*c);
      errs.push_back(c.error());
      // A done context would fail the remaining addresses too; the errors gathered so far are
      // joined and returned.
      if (ctx.IsDone()) break;
    }
    co_return Fail(Error::Join(errs));
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context, std::string network, std::string,
                                                net::AddrPort raddr) override {
    auto ex = co_await asio::this_coro::executor;
    // Without a valid remote address the socket is IPv4. An IPv4-mapped address counts as IPv4 as
    // well.
    bool v6 = raddr.IsValid() && !net::Unmap(raddr.addr).is_v4();
    asio::ip::udp::socket s(ex);
    boost::system::error_code ec;
    s.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (!ec) s.bind({v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0}, ec);
    if (ec) co_return Fail(Error::FromCode(ec, "listen " + network));
    bool loopback = raddr.IsValid() && net::Unmap(raddr.addr).is_loopback();
    NIMBRA_CO_TRY_VOID(BindSocket(s.native_handle(), cfg_, loopback));
    co_return net::NewUdpConn(std::move(s));
  }

 private:
  DialConfig cfg_;
};

}  // namespace

std::shared_ptr<constant::Dialer> NewSystemDialer(DialOpts opts) {
  return std::make_shared<SystemDialer>(std::move(opts));
}

}  // namespace nimbra::outbound
