/*
 * These tests drive the bridge from outside: a client end sends bytes or metadata in, an in-memory
 * tunnel records what comes out, and the assertions compare the two. Streams recorded by the
 * tunnel are relayed to a loopback echo origin, while datagrams are echoed by the tunnel itself or
 * kept for a later write-back. Some tests go through a real listener with a small SOCKS5-style
 * header, others call the handler directly over a TCP pair. The coroutine part of a test runs to
 * its end inside RunSyncVoid before the recorded list is examined. The tunnel is handed over as a
 * raw pointer, so each test declares it before the servers and handlers that use it.
 */
#include "listener/bridge/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "common/net/relay.h"
#include "common/net/test_util.h"
#include "common/net/tcp.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/uot/uot.h"
#include "transport/mux/client.h"
#include "listener/bridge/server.h"
#include "transport/socks5/socks5.h"

namespace nimbra::bridge {
namespace {

using net::testing::TcpPair;
using packet::Socksaddr;

const net::IP kLoopback = asio::ip::make_address("127.0.0.1");

// The tunnel end of the tests: streams are relayed to their destination IP,
// datagrams are recorded and echoed back through their write-back.
class EchoTunnel final : public constant::Tunnel {
 public:
  struct Seen {
    constant::Metadata m;
    std::string flow;  // LocalAddr text of a datagram
  };

  // The metadata is recorded before the destination is checked or dialled, so a stream counts as
  // seen even when it goes no further. Without a destination IP the connection is closed, as this
  // tunnel resolves no names.
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    Record(*m, {});
    if (!m->DstIP) {
      (void)conn->Close();
      co_return;
    }
    auto up = co_await net::DialTcp(net::AddrPort(*m->DstIP, m->DstPort));
    if (!up) {
      (void)conn->Close();
      co_return;
    }
    co_await net::Relay(conn, *up);
  }
  // Recording happens in the call itself, so the list keeps the order in which datagrams were
  // handed over, whatever the order of the echoes. A packet that has no usable address, or arrives
  // with echoing off, is kept undropped so that a test can still call WriteBack on it.
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Record(*m, p->LocalAddr().String());
    auto to = m->UDPAddr();
    if (!to || !echo_) {
      packets_.push_back(std::move(p));
      return;
    }
    // WriteBack must be awaited and this method is no coroutine, so the echo is spawned and takes
    // ownership of the packet. Two echoes may therefore finish in either order.
    task::Spawn(task::Workers().Next(), Echo(std::move(p), *to), "test echo");
  }
  constant::NatTable& NatTable() override { Fatal("test tunnel has no NAT table"); }

  // Returns a copy made under the lock, so a test can walk it while workers go on recording.
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void SetEcho(bool on) { echo_ = on; }
  std::vector<constant::UDPPacketPtr> packets_;  // kept when not echoing

 private:
  // The datagram's destination is given as the answer's source, so the client sees the reply
  // coming from the address it wrote to. Drop comes last because WriteBack reads the packet's own
  // data.
  static Task<void> Echo(constant::UDPPacketPtr p, net::AddrPort from) {
    co_await p->WriteBack(p->Data(), from);
    p->Drop();
  }
  void Record(const constant::Metadata& m, std::string flow) {
    std::lock_guard lock(mu_);
    seen_.push_back({m, std::move(flow)});
  }
  std::mutex mu_;
  std::vector<Seen> seen_;
  bool echo_ = true;
};

// An echo origin on loopback: a TCP listener answering what it reads.
struct EchoOrigin {
  asio::ip::tcp::acceptor acc;
  uint16_t port;
  // Port 0 lets the system choose a free port, which is then read back from the acceptor; acc must
  // stay declared before port, since members are initialised in that order. The loop keeps a
  // pointer to this object, so the origin must not move.
  explicit EchoOrigin(const Executor& ex) : acc(ex, {kLoopback, 0}), port(acc.local_endpoint().port()) {
    task::Spawn(ex, Loop(this), "echo origin");
  }
  // The accept loop runs on a worker: the acceptor is closed there, which
  // ends the loop without another touch of it, before it goes here.
  ~EchoOrigin() {
    // The posted lambda refers to locals of this destructor, and the wait keeps them alive until
    // it has run. Destroying the origin on the executor's only thread would wait forever.
    std::promise<void> closed;
    asio::post(acc.get_executor(), [&] {
      boost::system::error_code ec;
      acc.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  static Task<void> Loop(EchoOrigin* self) {
    for (;;) {
      // Errors arrive as a value here, so closing the acceptor ends the loop through ec, and self
      // is not used after that.
      auto [ec, s] = co_await self->acc.async_accept(use_nothrow);
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so one that stays open does not hold up the
      // next accept.
      task::Spawn(co_await asio::this_coro::executor, Serve(net::NewTcpConn(std::move(s))), "echo");
    }
  }
  static Task<void> Serve(net::ConnPtr c) {
    std::byte buf[512];
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      // Only the bytes just read go back: a read of 4 into the 512-byte buffer writes 4.
      auto w = co_await c->Write({buf, *r});
      if (!w) break;
    }
    (void)c->Close();
  }
};

// A toy protocol server on the frame: each stream starts with its target in
// SOCKS5 form, then carries the data; the bridge gets it by HandleSocket.
struct ToyServer {
  ListenerHandlerPtr handler;
  ServerListenerPtr listener;

  // A failing step returns its error at once, so a caller sees a listen failure as an empty
  // Result. The handler is made first because the listener's callback needs it.
  static Result<ToyServer> Start(EchoTunnel& t, std::string listen, inbound::Additions additions = {}) {
    ListenerConfig cfg;
    cfg.Tunnel = &t;
    cfg.Type = constant::Type::SHADOWSOCKS;
    cfg.Additions = ServerAdditions(std::move(additions), "DEFAULT-SHADOWSOCKS");
    NIMBRA_TRY(auto h, ListenerHandler::New(std::move(cfg)));
    ServerListener::Options o;
    o.Listen = std::move(listen);
    o.Name = "toy";
    o.ConfigText = "{}";
    // The lambda holds the handler by value and passes a copy into the coroutine, so a connection
    // still being served keeps its handler alive by itself.
    o.ServeConn = [h](net::ConnPtr c) -> Task<void> { return Serve(h, std::move(c)); };
    NIMBRA_TRY(auto l, ServerListener::Open(std::move(o)));
    return ToyServer{h, l};
  }
  // Reads just the target from the stream and leaves the rest for HandleSocket, which takes over
  // the connection. An unreadable target closes it without reaching the tunnel.
  static Task<void> Serve(ListenerHandlerPtr h, net::ConnPtr c) {
    auto target = co_await socks5::ReadAddr0(*c);
    if (!target) {
      (void)c->Close();
      co_return;
    }
    co_await h->HandleSocket(std::move(*target), std::move(c), {});
  }
  // The port actually bound, which is how tests listening on port 0 learn where to dial.
  uint16_t Port() const { return listener->AddrList().at(0).ip.port; }
};

// The target goes out before the connection is returned, so whatever the caller writes next is
// payload.
Task<net::ConnPtr> DialToy(uint16_t port, const socks5::Addr& target) {
  auto c = co_await net::DialTcp(net::AddrPort(kLoopback, port));
  EXPECT_TRUE(c.has_value());
  co_await (*c)->Write(target.Bytes());
  co_return *c;
}

TEST(Bridge, StreamsAndUoTThroughARealServer) {
  EchoTunnel tunnel;
  auto ex = task::Workers().Next();
  EchoOrigin origin(ex);
  auto srv = ToyServer::Start(tunnel, "127.0.0.1:0");
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  const uint16_t port = srv->Port();
  task::RunSyncVoid([&]() -> Task<void> {
    // A plain stream reaches the origin with the server's type and default additions.
    auto c = co_await DialToy(port, socks5::AddrFromHostPort("127.0.0.1", origin.port));
    co_await c->Write(net::AsBytes("ping"));
    EXPECT_EQ(co_await net::testing::ReadText(*c, 4), "ping");
    (void)c->Close();

    // UDP over the stream, both versions: each datagram is echoed with its own source.
    auto udp = co_await net::testing::UdpLoopback();
    // The socket only supplies a valid loopback address; nothing reads from it, because the tunnel
    // answers the datagrams itself. For the same reason port 9 below needs no listener.
    auto dst = udp->LocalAddr().ip;
    for (int version : {uot::kVersion1, uot::kVersion2}) {
      auto s = co_await DialToy(port, socks5::AddrFromHostPort(uot::MagicAddress(version), 0));
      auto pc = uot::NewClientConn(s, version, dst);
      co_await pc->WriteTo(net::AsBytes("d1"), dst);
      co_await pc->WriteTo(net::AsBytes("d2-longer"), net::AddrPort(kLoopback, 9));
      // Answers come back in any order.
      std::set<std::string> got;
      // Collecting into a set ignores the order, yet a lost or doubled answer still shows: two
      // copies of d1 would leave one element instead of two.
      for (int i = 0; i < 2; ++i) {
        std::byte buf[64];
        auto r = co_await pc->ReadFrom(buf);
        // The ASSERT macros of GoogleTest use a plain return, which a coroutine does not allow, so
        // fatal checks inside coroutines use this macro.
        NIMBRA_CO_ASSERT(r.has_value());
        got.emplace(net::AsText({buf, r->n}));
      }
      EXPECT_EQ(got, (std::set<std::string>{"d1", "d2-longer"}));
      (void)pc->Close();
    }
  });
  auto seen = tunnel.All();
  // One plain stream plus two datagrams for each of the two UoT versions: 1 + 2 * 2 = 5.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].m.NetWork, constant::NetWork::TCP);
  EXPECT_EQ(seen[0].m.Type, constant::Type::SHADOWSOCKS);
  EXPECT_EQ(seen[0].m.InName, "DEFAULT-SHADOWSOCKS");
  EXPECT_EQ(seen[0].m.InPort, port);
  EXPECT_EQ(seen[0].m.DstPort, origin.port);
  // The indexes are dependable because each step waits for its answers before the next begins:
  // entry 0 is the stream, 1 and 2 are version 1, 3 and 4 are version 2.
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(seen[i].m.NetWork, constant::NetWork::UDP);
    EXPECT_EQ(seen[i].m.InName, "DEFAULT-SHADOWSOCKS");
    EXPECT_EQ(seen[i].m.InPort, port);
  }
  // One flow per stream, whatever the destinations; the two streams differ.
  EXPECT_EQ(seen[1].flow, seen[2].flow);
  EXPECT_EQ(seen[3].flow, seen[4].flow);
  EXPECT_NE(seen[1].flow, seen[3].flow);
  EXPECT_EQ(seen[2].m.DstPort, 9);
  EXPECT_TRUE(srv->listener->Close().has_value());
}

TEST(Bridge, SpecialNames) {
  EchoTunnel tunnel;
  ListenerConfig cfg;
  cfg.Tunnel = &tunnel;
  cfg.Type = constant::Type::VLESS;
  auto h = ListenerHandler::New(std::move(cfg));
  ASSERT_TRUE(h.has_value());
  task::RunSyncVoid([&]() -> Task<void> {
    struct Case {
      std::string host;
      std::string wire;  // what the client sent
      std::string want;  // error text
    };
    // The explicit length 5 keeps the leading NUL in the string, and the split literal stops the
    // hex escape from swallowing the letters after it. Those bytes are too few for a request, and
    // closing the write side turns the wait for more into an error.
    const Case cases[] = {
        {"sp.v2.udp-over-tcp.arpa", std::string("\x00\x03\x09" "ab", 5), "read UoT request: unexpected EOF"},
        {"not.special", "", "not special fqdn"},
    };
    for (const auto& c : cases) {
      auto [a, b] = co_await TcpPair();
      co_await a->Write(net::AsBytes(c.wire));
      (void)a->CloseWrite();
      InboundMetadata m{"vless", Socksaddr::From(b->RemoteAddr().ip), Socksaddr::Domain(c.host, 0)};
      auto r = co_await (*h)->ParseSpecialFqdn(task::Context::Background(), b, m);
      EXPECT_TRUE(!r && r.error().Message() == c.want) << c.host << ": " << (r ? "ok" : r.error().Message());
    }
    // A session that does not start with a multiplexing handshake never
    // reaches the tunnel.
    {
      auto [a, b] = co_await TcpPair();
      co_await a->Write(net::AsBytes(std::string_view("\x09\x00")));
      // The first byte sent, 9, is taken as the handshake version and refused, so the error
      // appears although the client end is still open.
      InboundMetadata m{"vless", {}, Socksaddr::Domain("sp.mux.sing-box.arpa", 444)};
      auto r = co_await (*h)->NewConnection(task::Context::Background(), b, m);
      EXPECT_TRUE(!r && r.error().Message() == "read multiplex handshake: unsupported version: 9")
          << (r ? "ok" : r.error().Message());
    }
  });
  EXPECT_TRUE(tunnel.All().empty());
}

// Metadata is gathered from three places: the listener's own additions (name and rules), those
// stored in the context (proxy) and the context's user. All of them must appear on the one
// recorded stream.
TEST(Bridge, ContextAdditionsAndUser) {
  EchoTunnel tunnel;
  auto ex = task::Workers().Next();
  EchoOrigin origin(ex);
  ListenerConfig cfg;
  cfg.Tunnel = &tunnel;
  cfg.Type = constant::Type::TROJAN;
  cfg.Additions = {inbound::WithInName("trojan-in"), inbound::WithSpecialRules("sub")};
  auto h = ListenerHandler::New(std::move(cfg));
  ASSERT_TRUE(h.has_value());
  inbound::Additions extra = {inbound::WithSpecialProxy("via")};
  task::RunSyncVoid([&]() -> Task<void> {
    auto ctx = WithUser(WithAdditions(task::Context::Background(), extra), "alice");
    // The client end is closed before the call, so the relay meets the end of the stream instead
    // of waiting for data.
    auto [a, b] = co_await TcpPair();
    (void)a->Close();
    // 4242 is not the port of the real socket, so finding it in SrcPort and RawSrcAddr shows that
    // the source is taken from this metadata and not from the connection.
    InboundMetadata m{"trojan", Socksaddr::From(net::AddrPort(kLoopback, 4242)),
                      Socksaddr::From(net::AddrPort(kLoopback, origin.port))};
    auto r = co_await (*h)->NewConnection(ctx, b, m);
    EXPECT_TRUE(r.has_value());
  });
  EXPECT_EQ(extra.size(), 1u);  // the stored list is never changed
  auto seen = tunnel.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].m.InName, "trojan-in");
  EXPECT_EQ(seen[0].m.SpecialRules, "sub");
  EXPECT_EQ(seen[0].m.SpecialProxy, "via");
  EXPECT_EQ(seen[0].m.InUser, "alice");
  EXPECT_EQ(seen[0].m.SrcPort, 4242);
  EXPECT_EQ(seen[0].m.RawSrcAddr.ip.port, 4242);
}

// A writer that records the answers of NewPacket flows.
class RecordingWriter final : public PacketWriter {
 public:
  // Reports the whole length as written and ignores the address, so only the text of the answers
  // is compared.
  Task<Result<size_t>> WritePacket(net::ConstBytes b, const net::AddrPort&) override {
    got.emplace_back(net::AsText(b));
    co_return b.size();
  }
  std::vector<std::string> got;
};

TEST(Bridge, PacketFlowsAndLateWriteBack) {
  for (auto type : {constant::Type::TUN, constant::Type::HYSTERIA2}) {
    EchoTunnel tunnel;
    tunnel.SetEcho(false);
    ListenerConfig cfg;
    cfg.Tunnel = &tunnel;
    cfg.Type = type;
    auto h = ListenerHandler::New(std::move(cfg));
    ASSERT_TRUE(h.has_value());
    auto client = net::AddrPort(asio::ip::make_address("10.1.2.3"), 5000);
    auto w = std::make_shared<RecordingWriter>();
    pool::Buffer b(3);
    (*h)->NewPacket(task::Context::Background(), client, std::move(b), {"tun", Socksaddr::From(client),
                    Socksaddr::From(net::AddrPort(kLoopback, 53))}, w);
    // NewPacket is not awaited, so the packet must already be with the tunnel when the call
    // returns.
    ASSERT_EQ(tunnel.packets_.size(), 1u);
    auto flow = tunnel.packets_[0]->LocalAddr().String();
    // The flow text depends on the listener type: for TUN it is the client address alone, while
    // for HYSTERIA2 the handler's id comes first, which keeps equal client addresses under
    // different handlers apart.
    if (type == constant::Type::TUN)
      EXPECT_EQ(flow, "10.1.2.3:5000");
    else
      EXPECT_EQ(flow, (*h)->HandlerId().String() + ":10.1.2.3:5000");
    task::RunSyncVoid([&]() -> Task<void> {
      // An answer without a valid source address is refused before it reaches the writer, which is
      // why the writer ends up with one "ans" and not two.
      auto r = co_await tunnel.packets_[0]->WriteBack(net::AsBytes("ans"), net::AddrPort());
      EXPECT_TRUE(!r && r.error().Is(ErrAddressInvalid));
      r = co_await tunnel.packets_[0]->WriteBack(net::AsBytes("ans"), net::AddrPort(kLoopback, 53));
      EXPECT_TRUE(r.has_value());
    });
    EXPECT_EQ(w->got, std::vector<std::string>{"ans"});
  }

  // A packet connection's flow ends with its first failing read: later
  // answers fail and write nothing.
  EchoTunnel tunnel;
  tunnel.SetEcho(false);
  ListenerConfig cfg;
  cfg.Tunnel = &tunnel;
  cfg.Type = constant::Type::VMESS;
  auto h = ListenerHandler::New(std::move(cfg));
  ASSERT_TRUE(h.has_value());
  task::RunSyncVoid([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto client = uot::NewConn(a, uot::Request{});
    co_await client->WriteTo(net::AsBytes("q"), net::AddrPort(kLoopback, 53));
    (void)a->CloseWrite();
    auto server = uot::NewConn(b, uot::Request{});
    InboundMetadata m{"vmess", Socksaddr::From(b->RemoteAddr().ip), {}};
    // The call returns once the client's half-close has ended the reads, so the flow is already
    // over when the kept packet is used below.
    auto r = co_await (*h)->NewPacketConnection(task::Context::Background(), server, m);
    EXPECT_TRUE(r.has_value());  // end of stream ends the flow quietly
    NIMBRA_CO_ASSERT(tunnel.packets_.size() == 1);
    // The client closed only its write side and could still receive, so the refusal comes from the
    // ended flow and not from a dead socket.
    auto late = co_await tunnel.packets_[0]->WriteBack(net::AsBytes("late"), net::AddrPort(kLoopback, 53));
    EXPECT_TRUE(!late && late.error().Is(ErrWriteBackClosed));
  });
}

TEST(Bridge, DialerAndConversions) {
  // Both calls must be refused before the null first argument is needed.
  Dialer d(nullptr, "");
  task::RunSyncVoid([&]() -> Task<void> {
    auto r = co_await d.DialContext(task::Context::Background(), "udp", "1.1.1.1:53");
    EXPECT_TRUE(!r && r.error().Message() == "unsupported network udp");
    auto p = co_await d.ListenPacket(task::Context::Background(), "udp", "1.1.1.1:53", {});
    EXPECT_TRUE(!p && p.error().Message() == "unsupported ListenPacket");
  });
  constant::Metadata m;
  m.Type = constant::Type::TROJAN;
  m.DstPort = 80;
  auto c = ConvertMetadata(m);
  // With neither host nor IP the destination becomes a domain with the text "<nil>", and the port
  // is kept.
  EXPECT_EQ(c.Destination, Socksaddr::Domain("<nil>", 80));
  m.Host = "v1.mux.cool";
  EXPECT_EQ(ConvertMetadata(m).Destination, Socksaddr::Domain("v1.mux.cool", 80));
  m.Host = "::1";
  // A host that is the text of an IP address is converted to an IP destination, not a domain.
  EXPECT_TRUE(ConvertMetadata(m).Destination.IsIP());
  EXPECT_TRUE(ShouldIgnorePacketError(Error(ErrTimeout)));
  EXPECT_TRUE(ShouldIgnorePacketError(Error(ErrCanceled).Wrap("read")));
  // Timeouts and cancellations are ignorable, even when wrapped with more text; other errors are
  // not.
  EXPECT_FALSE(ShouldIgnorePacketError(Error::New("boom")));
}

TEST(ServerFrame, AddressesOpenAndCloseTogether) {
  EchoTunnel tunnel;
  // Two free ports, then the second one taken: the start fails and frees the first.
  auto first = ToyServer::Start(tunnel, "127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  const uint16_t taken = first->Port();
  auto probe = ToyServer::Start(tunnel, "127.0.0.1:0");
  ASSERT_TRUE(probe.has_value());
  const uint16_t freed = probe->Port();
  ASSERT_TRUE(probe->listener->Close().has_value());
  // The free port is listed first, so it is opened before the taken one fails. Opening it again
  // below succeeds only if the failed start released it.
  auto failed = ToyServer::Start(tunnel, fmt::format("127.0.0.1:{},127.0.0.1:{}", freed, taken));
  EXPECT_FALSE(failed.has_value());
  auto again = ToyServer::Start(tunnel, fmt::format("127.0.0.1:{}", freed));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Port(), freed);
  ASSERT_TRUE(again->listener->Close().has_value());
  ASSERT_TRUE(first->listener->Close().has_value());
  // Closed: the port no longer accepts.
  task::RunSyncVoid([&]() -> Task<void> {
    auto c = co_await net::DialTcp(net::AddrPort(kLoopback, taken));
    EXPECT_FALSE(c.has_value());
  });
}

}  // namespace
}  // namespace nimbra::bridge

namespace nimbra::bridge {
namespace {

// A multiplexed session through the bridge: every stream reaches the tunnel
// with its own destination and the server's additions, none for the marker.
TEST(Bridge, MuxSessionStreamsReachTheTunnel) {
  EchoTunnel tunnel;
  auto ex = task::Workers().Next();
  EchoOrigin origin(ex);
  ListenerConfig cfg;
  cfg.Tunnel = &tunnel;
  cfg.Type = constant::Type::SHADOWSOCKS;
  cfg.Additions = {inbound::WithInName("ss-in")};
  auto h = ListenerHandler::New(cfg);
  ASSERT_TRUE(h);
  for (std::string protocol : {"smux", "yamux"}) {
    task::RunSyncVoid([&]() -> Task<void> {
      mux::ClientOptions o;
      o.protocol = protocol;
      // Stands in for a network dial: one end of a TCP pair goes to the client and the other to
      // the bridge. The bridge side is spawned, not awaited, because the client cannot begin the
      // session until this returns.
      o.dial = [&](task::Context) -> Task<Result<net::ConnPtr>> {
        auto [a, b] = co_await TcpPair();
        InboundMetadata m{"shadowsocks", Socksaddr::From(b->RemoteAddr().ip), Socksaddr::Domain("sp.mux.sing-box.arpa", 444)};
        // The lambda captures nothing and takes all it needs as parameters, which are stored in
        // the coroutine's frame; captures would vanish with the temporary lambda while the
        // coroutine still runs.
        task::Spawn(b->GetExecutor(), [](ListenerHandlerPtr h, net::ConnPtr b, InboundMetadata m) -> Task<void> {
          (void)co_await h->NewConnection(task::Context::Background(), b, m);
        }(*h, b, m));
        co_return a;
      };
      auto client = mux::Client::New(o);
      NIMBRA_CO_ASSERT(client.has_value());
      for (int i = 0; i < 4; ++i) {
        auto c = co_await (*client)->DialContext(task::Context::Background(),
                                                 Socksaddr::From(net::AddrPort(kLoopback, origin.port)));
        NIMBRA_CO_ASSERT(c.has_value());
        // Each text is unique, such as "smux 0" or "yamux 3", so data crossing between streams
        // would fail the comparison.
        const std::string msg = protocol + " " + std::to_string(i);
        co_await (*c)->Write(net::AsBytes(msg));
        EXPECT_EQ(co_await net::testing::ReadText(**c, msg.size()), msg);
        (void)(*c)->Close();
      }
      (*client)->Reset();
    });
  }
  auto seen = tunnel.All();
  // Two protocols with four streams each give 8; a session reaching the tunnel under the marker
  // would add to that count.
  ASSERT_EQ(seen.size(), 8u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.m.DstPort, origin.port);
    EXPECT_EQ(s.m.InName, "ss-in");
    EXPECT_NE(s.m.Host, "sp.mux.sing-box.arpa");
  }
}

}  // namespace
}  // namespace nimbra::bridge
