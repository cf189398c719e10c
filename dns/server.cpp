#include "dns/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/net/tcp.h"
#include "common/netedge/listener.h"
#include "common/pool/pool.h"
#include "common/sockopt/sockopt.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/inbound/listen.h"
#include "log/log.h"

namespace nimbra::dns {

namespace {

// A TCP client that sends nothing for this long is dropped.
constexpr auto kTcpIdle = std::chrono::seconds(8);

std::span<const uint8_t> AsU8(net::ConstBytes b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

struct ServerState {
  std::atomic<std::shared_ptr<resolver::Service>> service;
  // Bumped after every store of `service`: the UDP loops reload the service
  // only when it moved, instead of contending on the atomic per query.
  std::atomic<uint64_t> version{0};
  std::atomic<bool> closed{false};
  std::mutex mu;  // guards the sockets and the client list
  // One socket per worker on the same address (SO_REUSEPORT): the kernel
  // spreads the queries, so every worker serves.
  std::vector<net::PacketConnPtr> udp;
  std::vector<int> udp_fds;  // the kernel sockets behind `udp`, for giving the address back at once
  net::ListenerPtr tcp;
  std::vector<std::weak_ptr<net::Conn>> clients;
  std::string udp_addr, tcp_addr;

  // Registers a TCP client so that shutdown can close it; false once closed.
  bool Track(const net::ConnPtr& c) {
    std::lock_guard lk(mu);
    if (closed.load()) return false;
    std::erase_if(clients, [](const std::weak_ptr<net::Conn>& w) { return w.expired(); });
    clients.push_back(c);
    return true;
  }

  void Shutdown() {
    std::vector<std::weak_ptr<net::Conn>> open;
    std::vector<net::PacketConnPtr> u;
    std::vector<int> fds;
    net::ListenerPtr t;
    {
      std::lock_guard lk(mu);
      closed.store(true);
      open.swap(clients);
      u = std::move(udp);
      fds = std::move(udp_fds);
      t = std::move(tcp);
    }
    if (t) (void)t->Close();
    // The sockets close on their own executors; the address is free when this
    // returns, so a server re-created elsewhere can be followed by any bind.
    for (int fd : fds) inbound::ReleaseAddress(fd);
    for (auto& pc : u) (void)pc->Close();
    for (auto& w : open)
      if (auto c = w.lock()) (void)c->Close();
  }
};

std::mutex g_mu;  // ReCreateServer calls, one at a time
std::shared_ptr<ServerState> g_server;
std::string g_addr;

// The reply to `request`: the service's answer, or SERVFAIL carrying the
// request's id and question when the service fails (or there is none).
Task<msg::Msg> Reply(resolver::Service* service, const msg::Msg& request) {
  msg::Msg out;
  bool answered = false;
  if (service) {
    auto res = co_await service->ServeMsg(task::Context::Background(), request);
    if (res) {
      out = std::move(*res);
      answered = true;
    }
  }
  if (!answered) out.SetRcode(request, msg::RcodeServerFailure);
  out.Compress = true;
  co_return out;
}

msg::Msg ServFail(const msg::Msg& request) {
  msg::Msg fail;
  fail.SetRcode(request, msg::RcodeServerFailure);
  fail.Compress = true;
  return fail;
}

// The largest UDP answer a client may get: 512 bytes without EDNS, else the
// size it advertises, kept between 512 and the engine's own 4,096.
constexpr size_t kMaxUdpAnswer = 4096;
size_t UdpAnswerLimit(const msg::Msg& request) {
  const auto edns = request.Edns0();
  if (!edns) return msg::kMinMsgSize;
  return std::clamp<size_t>(edns->UDPSize, msg::kMinMsgSize, kMaxUdpAnswer);
}

// Packs `out` into `buf` (at most `limit` bytes): an answer larger than that
// loses whole records from its end, keeps its OPT record and says it was
// truncated (RFC 1035 4.2.1, RFC 6891 7), so the client asks again over
// TCP, which gets it whole. An answer that cannot be written still gets a
// SERVFAIL reply; empty when even that cannot be packed.
std::span<const uint8_t> PackUdpReply(msg::Msg& out, const msg::Msg& request, std::span<uint8_t> buf,
                                      size_t limit) {
  buf = buf.first(std::min(buf.size(), limit));
  auto n = out.PackTo(buf);
  if (!n && n.error().Is(msg::ErrBufferTooSmall)) {
    out.Truncate(limit);
    n = out.PackTo(buf);
    if (!n && n.error().Is(msg::ErrBufferTooSmall)) {
      // An upstream's OPT options (padding, say) can outgrow a small
      // limit on their own; ours carries none.
      if (auto* opt = out.IsEdns0()) {
        if (auto* d = opt->As<msg::OPTData>()) d->Options.clear();
        n = out.PackTo(buf);
      }
    }
  }
  if (n) return buf.first(*n);
  auto f = ServFail(request).PackTo(buf);
  if (f) return buf.first(*f);
  return {};
}

// The service as one UDP loop last saw it. Held per loop so that the
// reference counts touched per query stay on the loop's own thread.
struct LoopService {
  std::shared_ptr<resolver::Service> service;
};

Task<void> HandleUdp(std::shared_ptr<ServerState> s, packet::EnhancePacketConnPtr pc, net::LentPacket p,
                     std::shared_ptr<const LoopService> ls) {
  auto req = msg::Msg::Unpack(AsU8(p.buffer.Content()));
  p.buffer.Release();
  // Replies and undecodable datagrams are not answered.
  if (!req || req->Response) co_return;
  auto out = co_await Reply(ls->service.get(), *req);
  if (s->closed.load()) co_return;
  pool::Buffer buf(kMaxUdpAnswer);
  auto st = buf.Storage();
  auto wire = PackUdpReply(out, *req, {reinterpret_cast<uint8_t*>(st.data()), st.size()}, UdpAnswerLimit(*req));
  if (wire.empty()) co_return;
  auto w = co_await pc->WriteTo(net::ConstBytes(reinterpret_cast<const std::byte*>(wire.data()), wire.size()), p.from);
  (void)w;  // a failed write is ignored
}

Task<void> UdpLoop(std::shared_ptr<ServerState> s, packet::EnhancePacketConnPtr pc) {
  auto ex = pc->GetExecutor();
  std::shared_ptr<const LoopService> ls;
  uint64_t seen = 0;
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) {
      if (s->closed.load() || r.error().Is(ErrClosed)) co_return;
      continue;
    }
    if (!r->from.IsValid()) continue;
    if (const uint64_t v = s->version.load(std::memory_order_acquire); !ls || v != seen) {
      ls = std::make_shared<const LoopService>(LoopService{s->service.load()});
      seen = v;
    }
    task::Spawn(ex, HandleUdp(s, pc, std::move(*r), ls), "dns server udp query");
  }
}

Task<void> HandleTcp(std::shared_ptr<ServerState> s, net::ConnPtr c) {
  std::vector<uint8_t> buf;
  for (;;) {
    (void)c->SetReadDeadline(net::Clock::now() + kTcpIdle);
    uint8_t prefix[2];
    auto r = co_await net::ReadFull(*c, net::MutableBytes(reinterpret_cast<std::byte*>(prefix), 2));
    if (!r) break;
    const size_t n = (size_t{prefix[0]} << 8) | prefix[1];
    buf.resize(n);
    auto body = co_await net::ReadFull(*c, net::MutableBytes(reinterpret_cast<std::byte*>(buf.data()), n));
    if (!body) break;
    auto req = msg::Msg::Unpack(buf);
    if (!req || req->Response) break;
    (void)c->SetReadDeadline(net::kNoDeadline);
    auto service = s->service.load();
    auto out = co_await ServeDNS(std::move(service), *req);
    if (out.empty() || out.size() > msg::kMaxMsgSize) break;
    std::vector<uint8_t> framed(out.size() + 2);
    framed[0] = static_cast<uint8_t>(out.size() >> 8);
    framed[1] = static_cast<uint8_t>(out.size());
    std::copy(out.begin(), out.end(), framed.begin() + 2);
    auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(framed.data()), framed.size()));
    if (!w) break;
  }
  (void)c->Close();
}

Task<void> TcpLoop(std::shared_ptr<ServerState> s, net::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      if (s->closed.load() || c.error().Is(ErrClosed)) co_return;
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer t(l->GetExecutor(), std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
      continue;
    }
    net::ConnPtr conn = std::move(*c);
    if (!s->Track(conn)) {
      (void)conn->Close();
      co_return;
    }
    task::Spawn(conn->GetExecutor(), HandleTcp(s, conn), "dns server tcp client");
  }
}

// A further socket on the address of `first` (which already carries
// SO_REUSEPORT), on executor `ex`.
Result<net::PacketConnPtr> ListenSibling(const Executor& ex, const net::PacketConn& first) {
  const int fd = first.NativeHandle();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Failf("no kernel socket");
  const bool v6 = ss.ss_family == AF_INET6;
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) return Fail(Error::FromCode(ec, "socket"));
  if (v6) {
    int only = 0;
    socklen_t olen = sizeof only;
    (void)::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &olen);
    sock.set_option(asio::ip::v6_only(only != 0), ec);
    if (ec) return Fail(Error::FromCode(ec, "setsockopt(IPV6_V6ONLY)"));
  }
  sock.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  if (ec) return Fail(Error::FromCode(ec, "setsockopt(SO_REUSEPORT)"));
  asio::ip::udp::endpoint ep;
  ep.resize(len);
  std::memcpy(ep.data(), &ss, len);
  sock.bind(ep, ec);
  if (ec) return Fail(Error::FromCode(ec, "bind"));
  sock.non_blocking(true, ec);
  if (ec) return Fail(Error::FromCode(ec, "non-blocking"));
  return net::NewUdpConn(std::move(sock));
}

void StartUdp(const std::shared_ptr<ServerState>& s, const std::string& addr) {
  auto& workers = task::Workers();
  auto uex = workers.Next();
  auto pc = inbound::ListenPacketContext(task::Context::Background(), uex, "udp", addr);
  if (!pc) {
    log::Errorln("Start DNS server(UDP) error: %s", pc.error().Message());
    return;
  }
  if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
  const std::string local = (*pc)->LocalAddr().String();
  log::Infoln("DNS server(UDP) listening at: %s", local);
  std::vector<std::pair<Executor, net::PacketConnPtr>> socks{{uex, *pc}};
  // Siblings join the first socket's port group; a kernel that refuses
  // leaves the first socket serving alone.
  const int one = 1;
  if ((*pc)->NativeHandle() >= 0 &&
      ::setsockopt((*pc)->NativeHandle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0) {
    for (size_t i = 1; i < workers.Size(); ++i) {
      auto ex = workers.Next();
      auto sib = ListenSibling(ex, **pc);
      if (!sib) {
        log::Debugln("[DNS] server(UDP) serves on fewer workers: %s", sib.error().Message());
        break;
      }
      socks.emplace_back(ex, std::move(*sib));
    }
  }
  std::vector<packet::EnhancePacketConnPtr> safe;
  {
    std::lock_guard lk(s->mu);
    if (s->closed.load()) {
      for (auto& [ex, c] : socks) (void)c->Close();
      return;
    }
    for (auto& [ex, c] : socks) {
      s->udp_fds.push_back(c->NativeHandle());
      safe.push_back(packet::NewThreadSafePacketConn(c));
      s->udp.push_back(safe.back());
    }
    s->udp_addr = local;
  }
  for (size_t i = 0; i < socks.size(); ++i) task::Spawn(socks[i].first, UdpLoop(s, safe[i]), "dns server udp");
}

void StartListeners(const std::shared_ptr<ServerState>& s, const std::string& addr) {
  StartUdp(s, addr);
  auto tex = task::Workers().Next();
  auto l = inbound::ListenContext(task::Context::Background(), tex, "tcp", addr);
  if (!l) {
    log::Errorln("Start DNS server(TCP) error: %s", l.error().Message());
  } else {
    const std::string local = (*l)->LocalAddr().String();
    log::Infoln("DNS server(TCP) listening at: %s", local);
    {
      std::lock_guard lk(s->mu);
      s->tcp = *l;
      s->tcp_addr = local;
    }
    task::Spawn(tex, TcpLoop(s, *l), "dns server tcp");
  }
}

}  // namespace

Task<Result<msg::Msg>> Service::ServeMsgWithContext(DNSContextPtr ctx, const msg::Msg& m) {
  if (m.Question.empty()) co_return Fail(ErrServeNoQuestion);
  // The caller keeps this service, and so its handler, alive for the call.
  auto res = co_await handler_->Handle(std::move(ctx), m);
  co_return res;
}

Task<Result<msg::Msg>> Service::ServeMsg(task::Context ctx, const msg::Msg& m) {
  auto dctx = std::make_shared<context::DNSContext>(std::move(ctx));
  auto res = co_await ServeMsgWithContext(std::move(dctx), m);
  co_return res;
}

Task<msg::Bytes> ServeDNS(std::shared_ptr<resolver::Service> service, const msg::Msg& request) {
  auto out = co_await Reply(service.get(), request);
  auto packed = out.Pack();
  if (!packed) {
    // An answer that cannot be written still gets a reply.
    packed = ServFail(request).Pack();
    if (!packed) co_return msg::Bytes{};
  }
  co_return std::move(*packed);
}

void ReCreateServer(std::string_view addr_view, std::shared_ptr<resolver::Service> service) {
  const std::string addr(addr_view);
  std::lock_guard lk(g_mu);
  if (g_server && addr == g_addr && service) {
    g_server->service.store(std::move(service));
    g_server->version.fetch_add(1, std::memory_order_release);
    return;
  }
  if (g_server) {
    g_server->Shutdown();
    g_server.reset();
  }
  g_addr.clear();
  if (addr.empty() || !service) return;
  auto hp = net::SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: %s", hp.error().Message());
    return;
  }
  if (hp->second.empty() || hp->second == "0") return;
  g_addr = addr;
  auto s = std::make_shared<ServerState>();
  s->service.store(std::move(service));
  g_server = s;
  StartListeners(s, addr);
}

std::string CurrentUDPAddress() {
  std::lock_guard lk(g_mu);
  if (!g_server) return "";
  std::lock_guard lk2(g_server->mu);
  return g_server->udp_addr;
}

std::string CurrentTCPAddress() {
  std::lock_guard lk(g_mu);
  if (!g_server) return "";
  std::lock_guard lk2(g_server->mu);
  return g_server->tcp_addr;
}

}  // namespace nimbra::dns
