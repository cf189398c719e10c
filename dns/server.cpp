#include "dns/server.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/netedge/listener.h"
#include "common/sockopt/sockopt.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "listener/inbound/listen.h"
#include "log/log.h"

namespace nimbra::dns {

namespace {

// A TCP client that sends nothing for this long is dropped.
constexpr auto kTcpIdle = std::chrono::seconds(8);

std::span<const uint8_t> AsU8(net::ConstBytes b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

struct ServerState {
  std::atomic<std::shared_ptr<resolver::Service>> service;
  std::atomic<bool> closed{false};
  std::mutex mu;  // guards the sockets and the client list
  net::PacketConnPtr udp;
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
    net::PacketConnPtr u;
    net::ListenerPtr t;
    {
      std::lock_guard lk(mu);
      closed.store(true);
      open.swap(clients);
      u = std::move(udp);
      t = std::move(tcp);
    }
    if (t) (void)t->Close();
    if (u) (void)u->Close();
    for (auto& w : open)
      if (auto c = w.lock()) (void)c->Close();
  }
};

std::mutex g_mu;  // ReCreateServer calls, one at a time
std::shared_ptr<ServerState> g_server;
std::string g_addr;

Task<void> HandleUdp(std::shared_ptr<ServerState> s, packet::EnhancePacketConnPtr pc, net::LentPacket p) {
  auto req = msg::Msg::Unpack(AsU8(p.buffer.Content()));
  p.buffer.Release();
  // Replies and undecodable datagrams are not answered.
  if (!req || req->Response) co_return;
  auto service = s->service.load();
  auto out = co_await ServeDNS(std::move(service), *req);
  if (out.empty() || s->closed.load()) co_return;
  auto w = co_await pc->WriteTo(net::ConstBytes(reinterpret_cast<const std::byte*>(out.data()), out.size()), p.from);
  (void)w;  // a failed write is ignored
}

Task<void> UdpLoop(std::shared_ptr<ServerState> s, packet::EnhancePacketConnPtr pc) {
  auto ex = pc->GetExecutor();
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) {
      if (s->closed.load() || r.error().Is(ErrClosed)) co_return;
      continue;
    }
    if (!r->from.IsValid()) continue;
    task::Spawn(ex, HandleUdp(s, pc, std::move(*r)), "dns server udp query");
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

void StartListeners(const std::shared_ptr<ServerState>& s, const std::string& addr) {
  auto uex = task::Workers().Next();
  auto pc = inbound::ListenPacketContext(task::Context::Background(), uex, "udp", addr);
  if (!pc) {
    log::Errorln("Start DNS server(UDP) error: %s", pc.error().Message());
  } else {
    if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
    const std::string local = (*pc)->LocalAddr().String();
    log::Infoln("DNS server(UDP) listening at: %s", local);
    auto safe = packet::NewThreadSafePacketConn(*pc);
    {
      std::lock_guard lk(s->mu);
      s->udp = safe;
      s->udp_addr = local;
    }
    task::Spawn(uex, UdpLoop(s, safe), "dns server udp");
  }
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
  HandlerPtr h = handler_;
  auto res = co_await h->Handle(std::move(ctx), m);
  co_return res;
}

Task<Result<msg::Msg>> Service::ServeMsg(task::Context ctx, const msg::Msg& m) {
  auto dctx = std::make_shared<context::DNSContext>(std::move(ctx));
  auto res = co_await ServeMsgWithContext(std::move(dctx), m);
  co_return res;
}

Task<msg::Bytes> ServeDNS(std::shared_ptr<resolver::Service> service, const msg::Msg& request) {
  Result<msg::Msg> res = Fail(resolver::ErrNoAddress);
  if (service) res = co_await service->ServeMsg(task::Context::Background(), request);
  msg::Msg out;
  if (res) {
    out = std::move(*res);
  } else {
    out.SetRcode(request, msg::RcodeServerFailure);
  }
  out.Compress = true;
  auto packed = out.Pack();
  if (!packed) {
    // An answer that cannot be written still gets a reply.
    msg::Msg fail;
    fail.SetRcode(request, msg::RcodeServerFailure);
    fail.Compress = true;
    packed = fail.Pack();
    if (!packed) co_return msg::Bytes{};
  }
  co_return std::move(*packed);
}

void ReCreateServer(std::string_view addr_view, std::shared_ptr<resolver::Service> service) {
  const std::string addr(addr_view);
  std::lock_guard lk(g_mu);
  if (g_server && addr == g_addr && service) {
    g_server->service.store(std::move(service));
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
