/*
 * Runs mieru sessions against the tunnel. Listener::Start brings up the protocol server, then the
 * sockets that feed it, then AcceptLoop, which spawns a Handle coroutine for each accepted
 * session. Handle sends the success reply and routes by command: a CONNECT moves into the tunnel
 * with its metadata, while a UDP ASSOCIATE is wrapped in RelayPacketConn and given to the bridge
 * handler. The protocol server is shared by the Listener, the socket callbacks and the accept
 * loop. The tunnel is held by plain pointer, so it must outlive the loop.
 */
#include "listener/mieru/mieru.h"

#include <cstring>

#include "common/net/packet/packet.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "listener/bridge/server.h"
#include "transport/socks5/socks5.h"

namespace nimbra::mieruserver {

namespace {

// The datagrams of one UDP ASSOCIATE session. A frame that does not start
// or end right is an error of its own and reading goes on; a datagram that
// is no SOCKS5 datagram ends the association.
class RelayPacketConn final : public packet::EnhancePacketConn {
 public:
  explicit RelayPacketConn(net::ConnPtr s) : pc_(std::make_shared<mieru::PacketConn>(std::move(s))) {}
  Executor GetExecutor() const override { return pc_->GetExecutor(); }

  Task<Result<packet::SocksPacket>> WaitReadPacket() override {
    for (;;) {
      auto frame = co_await pc_->ReadFrame();
      if (!frame) {
        const auto& e = frame.error();
        // Tested before the framing errors, so an error that matches both kinds ends the
        // association instead of being retried.
        if (e.Is(ErrEOF) || e.Is(ErrUnexpectedEOF) || e.Is(ErrClosed) || e.Is(ErrTimeout) ||
            e.Is(mieru::ErrUnderlayClosed) || e.Is(mieru::ErrSessionClosed) || e.Is(mieru::ErrRetransmit))
          co_return Fail(e);
        if (e.Is(mieru::ErrPacketPrefix) || e.Is(mieru::ErrPacketSuffix)) continue;
        co_return Fail(e);
      }
      // The frame's own buffer is decoded in place and then moved into the result, so the payload
      // needs no second buffer.
      pool::Buffer b = std::move(*frame);
      auto to = socks5::DecodeUDPPacketInPlace(b);
      if (!to) co_return Fail(to.error());
      packet::Socksaddr dst;
      if (to->IsDomain()) dst = packet::Socksaddr::Domain(to->Host(), to->Port());
      else if (auto ap = to->UDPAddr()) dst = packet::Socksaddr::From(ap->Unmapped());
      co_return packet::SocksPacket{std::move(b), std::move(dst)};
    }
  }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    auto p = co_await WaitReadPacket();
    if (!p) co_return Fail(p.error());
    // Copies no more than the caller's buffer holds; the rest goes away with p. A 1500-byte
    // datagram read into 1000 bytes gives n = 1000.
    const size_t n = std::min(buf.size(), p->buffer.Len());
    std::memcpy(buf.data(), p->buffer.Content().data(), n);
    co_return net::ReadFromResult{n, p->from.AddrPort()};
  }
  // One frame per answer, written whole, so answers never interleave.
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& from) override {
    co_return co_await pc_->WriteTo(buf, from);
  }
  Result<> Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<mieru::PacketConn> pc_;
};

// Gives an empty address when the peer has no valid IP; Handle checks IsIP before it sets the raw
// source from it.
packet::Socksaddr Source(const net::ConnPtr& c) {
  const auto a = c->RemoteAddr();
  return a.ip.IsValid() ? packet::Socksaddr::From(a.ip.Unmapped()) : packet::Socksaddr();
}

// A failed accept ends the loop only once the server has stopped running; otherwise the loop tries
// again. Taking srv by value keeps the server alive for as long as the loop runs.
Task<void> AcceptLoop(std::shared_ptr<mieru::Server> srv, constant::Tunnel* tunnel, inbound::Additions additions,
                      bridge::ListenerHandlerPtr handler) {
  for (;;) {
    auto a = co_await srv->Accept();
    if (!a) {
      if (!srv->IsRunning()) co_return;
      continue;
    }
    // Fetched ahead of the call because a->conn is moved into Handle's arguments, and C++ does not
    // fix the order in which arguments are evaluated.
    auto ex = a->conn->GetExecutor();
    task::Spawn(ex, Handle(std::move(a->conn), std::move(a->user), std::move(a->request), *tunnel, additions, handler),
                "mieru-handle");
  }
}

}  // namespace

// The stream leaves in one of three ways: a failed reply closes it at once, a CONNECT moves it
// into the tunnel, and whatever remains is closed at the bottom. That last way also covers a UDP
// ASSOCIATE with a null handler and any other command.
Task<void> Handle(net::ConnPtr stream, std::string user, mieru::Request request, constant::Tunnel& tunnel,
                  inbound::Additions additions, bridge::ListenerHandlerPtr handler) {
  auto w = co_await stream->Write(mieru::kSuccessReply);
  if (!w) {
    (void)stream->Close();
    co_return;
  }
  const auto source = Source(stream);
  if (request.command == mieru::kCmdConnect) {
    packet::Socksaddr dst;
    if (request.target.IsDomain()) dst = packet::Socksaddr::Domain(request.target.Host(), request.target.Port());
    else if (auto ap = request.target.UDPAddr()) dst = packet::Socksaddr::From(ap->Unmapped());
    auto md = std::make_shared<constant::Metadata>();
    md->Type = constant::Type::MIERU;
    // The raw addresses exist only for IPs. A domain target leaves RawDstAddr unset and reaches
    // the metadata through WithDstAddr alone.
    if (dst.IsIP()) md->RawDstAddr = net::Addr::Tcp(dst.AddrPort());
    if (source.IsIP()) md->RawSrcAddr = net::Addr::Tcp(source.AddrPort());
    inbound::WithDstAddr(bridge::ToNetAddr(dst, "tcp"))(*md);
    inbound::WithSrcAddr(bridge::ToNetAddr(source, "tcp"))(*md);
    inbound::WithInAddr(stream->LocalAddr())(*md);
    inbound::ApplyAdditions(*md, additions);
    // Runs after the additions, so the session's own user is written last.
    if (!user.empty()) inbound::WithInUser(user)(*md);
    co_await tunnel.HandleTCPConn(std::move(stream), std::move(md));
    co_return;
  }
  if (request.command == mieru::kCmdUDPAssociate && handler) {
    auto ctx = task::Context::Background();
    if (!user.empty()) ctx = bridge::WithUser(ctx, user);
    // Takes a copy of the stream pointer, which keeps stream usable for the Close after the
    // handler returns.
    auto pc = std::make_shared<RelayPacketConn>(stream);
    bridge::InboundMetadata md{"mieru", source, {}};
    (void)co_await handler->NewPacketConnection(ctx, pc, std::move(md));
  }
  (void)stream->Close();
}

Result<std::shared_ptr<Listener>> Listener::Start(ServerSettings cfg, constant::Tunnel& tunnel, inbound::Additions additions) {
  auto srv = mieru::Server::New();
  // Read here because the next step moves cfg.Server away.
  const bool udp = cfg.Server.transport == mieru::TransportProtocol::kUDP;
  if (auto r = srv->Store(std::move(cfg.Server)); !r) return Fail(r.error());
  if (auto r = srv->Start(); !r) return Fail(r.error());
  bridge::ListenerConfig lc;
  lc.Tunnel = &tunnel;
  lc.Type = constant::Type::MIERU;
  // Copied, not moved: the accept loop takes the original at the end.
  lc.Additions = additions;
  auto handler = bridge::ListenerHandler::New(std::move(lc));
  if (!handler) {
    (void)srv->Stop();
    return Fail(handler.error());
  }
  bridge::ServerListener::Options o;
  // Joins the addresses with commas: "h:1" and "h:2" become "h:1,h:2".
  for (const auto& a : cfg.Listen) o.Listen += (o.Listen.empty() ? "" : ",") + a;
  o.Name = "Mieru";
  // Exactly one of the two flags is true, since a server config names a single transport.
  o.Tcp = !udp;
  o.Udp = udp;
  o.ServeConn = [srv](net::ConnPtr c) { return srv->ServeTcp(std::move(c)); };
  o.ServeUdp = [srv](packet::EnhancePacketConnPtr pc, std::shared_ptr<const std::atomic<bool>>) {
    return srv->ServeUdp(std::move(pc));
  };
  o.CloseServices = [srv]() { return srv->Stop(); };
  auto sockets = bridge::ServerListener::Open(std::move(o));
  if (!sockets) {
    (void)srv->Stop();
    return Fail(sockets.error());
  }
  auto l = std::make_shared<Listener>();
  l->server_ = srv;
  l->sockets_ = *sockets;
  // Spawned last, so the failure returns above never leave a loop behind.
  task::Spawn(task::Workers().Next(), AcceptLoop(srv, &tunnel, std::move(additions), *handler), "mieru-accept");
  return l;
}

std::vector<net::Addr> Listener::AddrList() const { return sockets_ ? sockets_->AddrList() : std::vector<net::Addr>{}; }

Result<> Listener::Close() {
  // The sockets close first, so their error is the one returned; the result of Stop is dropped.
  // Stopping the server is what lets AcceptLoop leave. Both pointers may be null on a Listener
  // that Start did not fill.
  auto r = sockets_ ? sockets_->Close() : Result<>(Ok());
  if (server_) (void)server_->Stop();
  return r;
}

}  // namespace nimbra::mieruserver
