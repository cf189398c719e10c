/*
 * Opens connections through a proxy adapter and hands them out as plain network connections.
 * proxyDialer does the work: it turns the address into metadata, dials the adapter and, if asked
 * to, wraps the result in the installed tracker. byNameProxyDialer finds the adapter in the
 * tunnel's table at each dial and passes on to a new proxyDialer, counting nested dials in the
 * context. The SOCKS and slow-down dialers only adapt or repeat calls to another dialer. The
 * trackers are global state, read under g_mu.
 */
#include "component/proxydialer/proxydialer.h"

#include <cxxabi.h>

#include <any>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "common/net/wrappers.h"

namespace nimbra::proxydialer {

namespace {

// Held only while the trackers are copied or replaced, never while one runs.
std::mutex g_mu;
TcpTracker g_tcp;  // guarded by g_mu
UdpTracker g_udp;  // guarded by g_mu

// Gives the readable type name with a leading "*", or the raw name if demangling fails. The
// demangled buffer is malloc'ed, so it is copied into out and then freed; free accepts null.
std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : t.name();
  std::free(d);
  return "*" + out;
}

class proxyDialer final : public constant::Dialer {
 public:
  proxyDialer(constant::ProxyAdapterPtr p, bool statistic) : proxy_(std::move(p)), statistic_(statistic) {}

  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address) override {
    constant::Metadata m;
    m.Type = constant::Type::INNER;
    auto set = m.SetRemoteAddress(address);
    if (!set) co_return Fail(set.error());
    // Any network without "udp" in its name is dialled as a stream.
    if (network.find("udp") == std::string::npos) {
      auto c = co_await proxy_->DialContext(ctx, m);
      if (!c) co_return Fail(c.error());
      constant::ConnPtr conn = *c;
      if (statistic_) {
        TcpTracker t;
        {
          // Copying under the lock lets the tracker run without it, so a concurrent SetTrackers
          // neither waits for the call nor changes the function under it.
          std::lock_guard lock(g_mu);
          t = g_tcp;
        }
        if (t) conn = t(conn, m);
      }
      co_return net::ConnPtr(conn);
    }
    auto pc = co_await ListenPacketOf(ctx, m);
    if (!pc) co_return Fail(pc.error());
    // UDPAddr below needs an IP, so a destination without one is resolved first, by the packet
    // connection itself. Until the final return nobody else has the connection, so each failure
    // from here on must close it.
    if (!m.DstIP) {
      auto r = co_await (*pc)->ResolveUDP(ctx, m);
      if (!r) {
        (void)(*pc)->Close();
        co_return Fail(r.error());
      }
    }
    auto to = m.UDPAddr();
    if (!to) {
      (void)(*pc)->Close();
      co_return Fail(Error::Format("invalid udp destination {}", m.RemoteAddress()));
    }
    // Binds the packet connection to the one destination, so the caller can use it as an ordinary
    // connection.
    co_return net::ConnPtr(net::NewBindPacketConn(*pc, *to));
  }

  // The address string is ignored: the destination comes from raddr alone. The network is checked
  // before the proxy is touched.
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, std::string network, std::string,
                                                net::AddrPort raddr) override {
    if (!network.starts_with("udp"))
      co_return Fail(Error::Format("proxyDialer only support udp network, but got: {}", network));
    constant::Metadata m;
    m.Type = constant::Type::INNER;
    m.DstIP = raddr.addr;
    m.DstPort = raddr.port;
    auto pc = co_await ListenPacketOf(ctx, m);
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(*pc);
  }

 private:
  // Shared by both UDP paths. It marks the caller's m as UDP before the adapter and tracker see
  // it; m is a reference, so the caller must keep it alive until this task ends, as both callers
  // do by awaiting it.
  Task<Result<constant::PacketConnPtr>> ListenPacketOf(task::Context ctx, constant::Metadata& m) {
    m.NetWork = constant::NetWork::UDP;
    auto pc = co_await proxy_->ListenPacketContext(ctx, m);
    if (!pc) co_return Fail(pc.error());
    constant::PacketConnPtr out = *pc;
    if (statistic_) {
      UdpTracker t;
      {
        std::lock_guard lock(g_mu);
        t = g_udp;
      }
      if (t) out = t(out, m);
    }
    co_return out;
  }

  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
};

// The depth of by-name dials in progress on this dial's path, carried by its
// context (a dial suspends, so no thread-local count would do).
const char kDepthKey = 0;

// Only the address of kDepthKey matters as the key. A context without it is an outermost dial,
// depth 0; the value must be stored as an int, or any_cast throws.
int DepthOf(const task::Context& ctx) {
  const std::any* v = ctx.Value(&kDepthKey);
  return v ? std::any_cast<int>(*v) : 0;
}

class byNameProxyDialer final : public constant::Dialer {
 public:
  byNameProxyDialer(std::string name, std::shared_ptr<constant::Tunnel> t)
      : proxy_name_(std::move(name)), tunnel_(std::move(t)) {}

  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address) override {
    auto d = Resolve(ctx);
    if (!d) co_return Fail(d.error());
    // The limit is tested on the incoming ctx, and the dial beneath gets one more. With a limit of
    // 8, dials at depths 0 to 7 go on and the ninth nested one fails.
    auto inner = task::Context::WithValue(ctx, &kDepthKey, DepthOf(ctx) + 1);
    // d stays in this coroutine's frame until the await ends, which keeps the temporary
    // proxyDialer alive while its own coroutine uses it.
    co_return co_await (*d)->DialContext(inner, network, address);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, std::string network, std::string address,
                                                net::AddrPort raddr) override {
    auto d = Resolve(ctx);
    if (!d) co_return Fail(d.error());
    auto inner = task::Context::WithValue(ctx, &kDepthKey, DepthOf(ctx) + 1);
    co_return co_await (*d)->ListenPacket(inner, network, address, raddr);
  }

 private:
  // Looked up at every dial, so a new configuration's proxy of that name is used.
  Result<std::shared_ptr<constant::Dialer>> Resolve(const task::Context& ctx) {
    // The cast also gives null for a null tunnel, so the message below must test tunnel_ before it
    // takes typeid of the object.
    auto* t = dynamic_cast<Tunnel*>(tunnel_.get());
    if (!t) {
      std::string type = tunnel_ ? TypeName(typeid(*tunnel_)) : "<nil>";
      return Failf("tunnel is invalid, must be proxydialer.Tunnel, but got: {}", type);
    }
    // Tested before the lookup, so a loop ends here without another dialer being made.
    if (DepthOf(ctx) >= kMaxDialerProxyDepth)
      return Fail(Error(ErrDialerProxyLoop).WithText(fmt::format("proxyName[{}]: {}", proxy_name_, ErrDialerProxyLoop.text)));
    // Holding the shared pointer keeps this table, and the iterator into it, valid even if the
    // tunnel switches to a new one.
    auto proxies = t->Proxies();
    // With no table, it is a placeholder; the null test on the next line comes first, so it is
    // never compared or read.
    auto it = proxies ? proxies->find(proxy_name_) : ProxyTable::const_iterator{};
    if (!proxies || it == proxies->end()) return Failf("proxyName[{}] not found", proxy_name_);
    return std::shared_ptr<constant::Dialer>(std::make_shared<proxyDialer>(it->second, true));
  }

  std::string proxy_name_;
  std::shared_ptr<constant::Tunnel> tunnel_;
};

// Turns SOCKS-style destinations into the string or AddrPort the wrapped dialer expects. Both
// methods return the inner task directly instead of awaiting it, so the caller should keep this
// dialer alive until the task ends.
class socksAddrDialer final : public SocksAddrDialer {
 public:
  explicit socksAddrDialer(std::shared_ptr<constant::Dialer> d) : cDialer(std::move(d)) {}
  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, socks5::Addr dst) override {
    return cDialer->DialContext(std::move(ctx), std::move(network), dst.String());
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, socks5::Addr dst) override {
    net::AddrPort to;
    if (auto u = dst.UDPAddr()) to = *u;
    return cDialer->ListenPacket(std::move(ctx), "udp", "", to);
  }

 private:
  std::shared_ptr<constant::Dialer> cDialer;
};

// Takes its arguments by value so that they live in the coroutine frame: d keeps the dialer alive,
// and the task does not depend on the lambda that started it. ListenThrough does the same for
// packets.
Task<Result<net::ConnPtr>> DialThrough(std::shared_ptr<constant::Dialer> d, task::Context ctx, std::string network,
                                       std::string address) {
  co_return co_await d->DialContext(ctx, network, address);
}
Task<Result<net::PacketConnPtr>> ListenThrough(std::shared_ptr<constant::Dialer> d, task::Context ctx,
                                               std::string network, std::string address, net::AddrPort raddr) {
  co_return co_await d->ListenPacket(ctx, network, address, raddr);
}

}  // namespace

// Replaces both trackers under one lock. Connections already wrapped keep their old tracker, and
// an empty function turns wrapping off for later dials.
void SetTrackers(TcpTracker tcp, UdpTracker udp) {
  std::lock_guard lock(g_mu);
  g_tcp = std::move(tcp);
  g_udp = std::move(udp);
}

std::shared_ptr<constant::Dialer> New(constant::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<proxyDialer>(std::move(proxy), statistic);
}
std::shared_ptr<constant::Dialer> NewByName(std::string proxyName, std::shared_ptr<constant::Tunnel> tunnel) {
  return std::make_shared<byNameProxyDialer>(std::move(proxyName), std::move(tunnel));
}
std::shared_ptr<SocksAddrDialer> NewSocksAddrDialer(std::shared_ptr<constant::Dialer> d) {
  return std::make_shared<socksAddrDialer>(std::move(d));
}

Task<Result<net::ConnPtr>> SlowDownDialer::DialContext(task::Context ctx, std::string network, std::string address) {
  // op owns copies of everything and hands out fresh copies per call, so it can be run again for
  // another attempt. It is a plain lambda, not a coroutine, so no suspended task refers to its
  // captures.
  std::function<Task<Result<net::ConnPtr>>()> op = [d = Dialer, ctx, network, address] {
    return DialThrough(d, ctx, network, address);
  };
  co_return co_await slowdown::Do<net::ConnPtr>(*Slowdown, ctx, op);
}

Task<Result<net::PacketConnPtr>> SlowDownDialer::ListenPacket(task::Context ctx, std::string network,
                                                              std::string address, net::AddrPort raddr) {
  std::function<Task<Result<net::PacketConnPtr>>()> op = [d = Dialer, ctx, network, address, raddr] {
    return ListenThrough(d, ctx, network, address, raddr);
  };
  co_return co_await slowdown::Do<net::PacketConnPtr>(*Slowdown, ctx, op);
}

}  // namespace nimbra::proxydialer
