// The Hysteria client against the test server on our QUIC listener over
// loopback UDP (plain, XPlus, WeChat-video), and the packet layers on their
// own: XPlus, the WeChat header, the port list and port hopping.
#include "transport/hysteria/client.h"

#include <gtest/gtest.h>

#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/testing_server.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::hysteria {
namespace {

using quic::testing::ClientTls;
using quic::testing::ServerTls;
using quic::testing::TestPki;

// Both ends use this one name: Start puts it in the server's TLS settings and Config in the
// client's. A TLS handshake that negotiates ALPN needs a protocol in common, so changing it on one
// side only would stop every test that connects.
const std::string kAlpn = "hysteria";

// Sockets on 127.0.0.1 for the client, counting what it asks for.
class LoopbackDialer final : public PacketDialer {
 public:
  // Raised before the bind, so it counts requests for a socket, whether or not one was opened. One
  // for two dials shows that they shared a connection; zero shows that a dial was refused before
  // it reached the network.
  std::atomic<int> sockets{0};
  // Only parses, with no name lookup, so the configured server must be an IP literal with a port,
  // as Config writes it.
  Task<Result<net::AddrPort>> RemoteAddr(std::string hostport) override { co_return net::AddrPort::Parse(hostport); }
  Task<Result<net::PacketConnPtr>> ListenPacket(net::AddrPort) override {
    ++sockets;
    // The requested local address is ignored. Port 0 lets the system pick a free one, so tests and
    // repeated hops do not collide.
    co_return co_await net::ListenUdp(net::AddrPort(net::IP(asio::ip::make_address("127.0.0.1")), 0));
  }
};

struct Server {
  quic::ListenerPtr listener;
  testing::ServerOptions opt;
  // Reads the listener, so it may be called only after Start has set it.
  std::string port() const { return std::to_string(listener->Addr().ip.port); }
};

// protocol: "" (plain), "xplus" or "wechat" - the server's socket layer.
Task<void> Start(Server& s, std::string layer = "", std::string key = "") {
  // The disguise goes around the socket before QUIC sees it, so the listener works on decoded
  // packets and the accept loop is the same for every layer.
  auto pc = co_await net::testing::UdpLoopback();
  if (layer == "xplus") pc = NewObfsUdpConn(pc, NewXPlusObfuscator(key));
  if (layer == "wechat") pc = NewObfsWeChatUdpConn(pc, key.empty() ? nullptr : NewXPlusObfuscator(key));
  quic::ServerConfig sc;
  sc.tls = ServerTls({kAlpn});
  // UDP sessions carry their payloads in QUIC datagrams, so DialUdp depends on this being enabled
  // at the server.
  sc.transport.enable_datagrams = true;
  auto l = quic::Listen(pc, sc);
  EXPECT_TRUE(l);
  // A googletest ASSERT returns with a plain return, which a coroutine may not contain. This
  // leaves the listener null instead, and WithServer checks for that before it runs the body.
  if (!l) co_return;
  s.listener = *l;
  // Spawned rather than awaited, so that Start returns while the loop goes on accepting. It is
  // handed the options here, which is why they must be set before Start.
  task::Spawn(pc->GetExecutor(), testing::AcceptLoop(s.listener, s.opt), "accept");
}

ClientConfig Config(const Server& s, std::string auth = "secret") {
  ClientConfig c;
  c.server = "127.0.0.1:" + s.port();
  c.auth = std::move(auth);
  c.send_bps = 1'250'000;
  c.recv_bps = 2'500'000;
  c.quic.tls = ClientTls({kAlpn});
  // The callback's return type has no place for an error, so a sender that cannot be made comes
  // back as a null pointer.
  c.congestion = [](uint64_t bps) -> std::unique_ptr<quic::SendAlgorithm> {
    auto b = NewBrutalSender(static_cast<int64_t>(bps));
    if (!b) return nullptr;
    return std::move(*b);
  };
  return c;
}

// body outlives the call (a named string or a literal).
Task<std::string> Echo(net::Conn& c, std::string_view body) {
  auto w = co_await c.Write(net::AsBytes(body));
  EXPECT_TRUE(w);
  // Closes the write half only: the server sees the end of the input while the reply can still be
  // read.
  net::CloseWrite(c);
  std::string out;
  std::vector<std::byte> buf(8192);
  // Ends at the first failed read, the normal end of the stream included. A reply cut short
  // therefore shows up as a wrong string in the caller's comparison, not as an error here.
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

int Connections(const Server& s) {
  // The server's tasks update this record while the test runs, so each look at it takes the lock.
  std::lock_guard lock(s.opt.seen->mu);
  return s.opt.seen->connections;
}

// Runs body against a fresh server whose socket layer Start sets up.
void WithServer(std::function<Task<void>(Server&)> body, testing::ServerOptions opt = {}, std::string layer = "",
                std::string key = "") {
  // Blocks until the coroutine has finished. That is what makes the captures by reference sound,
  // here and in the bodies the tests pass in: nothing they refer to goes away while a body is
  // suspended.
  task::RunSyncVoid([&]() -> Task<void> {
    Server s;
    s.opt = opt;
    co_await Start(s, layer, key);
    NIMBRA_CO_ASSERT(s.listener);
    co_await body(s);
    (void)s.listener->Close();
  });
}

TEST(HysteriaClient, TcpStreamsShareOneAuthenticatedConnection) {
  ASSERT_TRUE(TestPki().ok);
  WithServer([](Server& s) -> Task<void> {
    auto dialer = std::make_shared<LoopbackDialer>();
    auto cfg = Config(s);
    auto rates = std::make_shared<std::vector<uint64_t>>();
    // Wraps the factory to record each rate it is called with. The old factory is copied into make
    // before the assignment, so the wrapper does not call itself. The later comparison with a
    // one-element vector also shows that the two dials made only one sender.
    cfg.congestion = [rates, make = cfg.congestion](uint64_t bps) {
      rates->push_back(bps);
      return make(bps);
    };
    auto c = Client::New(cfg);
    // The IPv6 literal is given without brackets, as DialTcp expects; the echoed prefix shows the
    // host and port the server understood.
    for (std::string host : {"example.com", "2001:db8::1"}) {
      auto t = co_await c->DialTcp(host, 443, dialer);
      NIMBRA_CO_ASSERT(t);
      // Larger than Echo's 8,192-byte buffer: with the 16-byte prefix "example.com:443|" the reply
      // is 70,016 bytes and needs at least nine reads, so the order across reads is tested too.
      std::string body(70000, 'y');
      std::string back = co_await Echo(**t, body);
      EXPECT_EQ(back, JoinHostPort(host, 443) + "|" + body);
    }
    EXPECT_EQ(Connections(s), 1);
    EXPECT_EQ(dialer->sockets.load(), 1);
    // The sender runs at the rate the server accepts, not the one we asked.
    EXPECT_EQ(*rates, std::vector<uint64_t>{s.opt.recv_bps});
    {
      // Held in a block of its own, so it is released before the next co_await. A std::mutex kept
      // across a suspension could block the server's tasks or be unlocked on another thread.
      std::lock_guard lock(s.opt.seen->mu);
      EXPECT_EQ(s.opt.seen->auths, std::vector<std::string>{"secret"});
    }
    auto refused = co_await c->DialTcp("refuse.test", 1, dialer);
    NIMBRA_CO_ASSERT(!refused);
    // Is compares the kind alone, while the message also carries the server's reason after the
    // colon.
    EXPECT_TRUE(refused.error().Is(ErrRejected));
    EXPECT_EQ(refused.error().Message(), "connection rejected: nope");
    (void)c->Close();
    auto after = co_await c->DialTcp("example.com", 80, dialer);
    NIMBRA_CO_ASSERT(!after);
    EXPECT_EQ(after.error().Message(), "closed");
  });
}

TEST(HysteriaClient, FastOpenHandsTheStreamOutBeforeTheResponse) {
  ASSERT_TRUE(TestPki().ok);
  WithServer([](Server& s) -> Task<void> {
    auto dialer = std::make_shared<LoopbackDialer>();
    auto cfg = Config(s);
    cfg.fast_open = true;
    auto c = Client::New(cfg);
    // The server refuses this host, yet the dial succeeds: with fast open the response has not
    // been awaited, and the refusal comes out of the first Read.
    auto refused = co_await c->DialTcp("refuse.test", 1, dialer);
    NIMBRA_CO_ASSERT(refused);
    std::byte buf[16];
    auto r = co_await (*refused)->Read(buf);
    NIMBRA_CO_ASSERT(!r);
    EXPECT_EQ(r.error().Message(), "connection rejected: nope");
    // The refusal ended one stream only; the same client goes on to serve the next dial.
    auto ok = co_await c->DialTcp("example.com", 80, dialer);
    NIMBRA_CO_ASSERT(ok);
    std::string back = co_await Echo(**ok, "fast");
    EXPECT_EQ(back, "example.com:80|fast");
    (void)c->Close();
  });
}

// The refusals of the hello exchange: the dial fails with the server's
// message, and the next dial connects again.
TEST(HysteriaClient, HelloRefusals) {
  ASSERT_TRUE(TestPki().ok);
  struct Case {
    const char* name;
    std::string auth;
    uint64_t server_recv;
    std::string error;
  };
  const Case cases[] = {
      {"wrong auth", "guess", 2'000'000, "auth error: wrong password"},
      {"receive rate of 0", "secret", 0, std::string(ErrZeroRate.text)},
      {"no answer", "secret", 2'000'000, "i/o timeout"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::ServerOptions opt;
    opt.recv_bps = k.server_recv;
    // The case's name selects the server's behaviour, so renaming the case changes the test. The
    // string_view makes this a comparison of text, where two const char pointers would compare
    // addresses.
    opt.silent = std::string_view(k.name) == "no answer";
    WithServer([&k](Server& s) -> Task<void> {
      auto dialer = std::make_shared<LoopbackDialer>();
      auto cfg = Config(s, k.auth);
      // The silent case waits this out on both dials, so it costs about 100 ms instead of twice
      // the default of ten seconds.
      cfg.control_timeout = std::chrono::milliseconds(50);
      auto c = Client::New(cfg);
      for (int i = 1; i <= 2; ++i) {
        auto t = co_await c->DialTcp("example.com", 80, dialer);
        NIMBRA_CO_ASSERT(!t);
        EXPECT_EQ(t.error().Message(), k.error);
        // Checks two things: the first dial leaves the count at 1, so a refused hello is not
        // retried within the dial, and the second makes it 2, so the refused connection was not
        // reused.
        EXPECT_EQ(Connections(s), i);
      }
      EXPECT_EQ(c->Current(), nullptr) << "a refused connection is never used";
    }, opt);
  }
}

// A client closed while its first dial waits for the hello: the dial fails
// and no connection stays open, even when the server answers afterwards.
TEST(HysteriaClient, CloseDuringTheHelloLeavesNothingOpen) {
  ASSERT_TRUE(TestPki().ok);
  testing::ServerOptions opt;
  // Gives the server an event to wait for before it answers, which lets the test place Close
  // between the hello and the answer.
  opt.answer.emplace();
  WithServer(
      [](Server& s) -> Task<void> {
        auto c = Client::New(Config(s));
        auto ex = co_await asio::this_coro::executor;
        task::Event done;
        // Starts out as a failure, so the check on it below means something only once done has
        // been seen to be set.
        auto result = std::make_shared<Result<net::ConnPtr>>(Fail(ErrClosed));
        // The lambda captures nothing and takes its state as parameters, which are copied into the
        // coroutine frame. Captures would live in the temporary closure, which is gone when this
        // statement ends.
        task::Spawn(ex,
                    [](ClientPtr c, std::shared_ptr<Result<net::ConnPtr>> out, task::Event done) -> Task<void> {
                      auto dialer = std::make_shared<LoopbackDialer>();
                      *out = co_await c->DialTcp("example.com", 80, dialer);
                      done.Set();
                    }(c, result, done),
                    "dial");
        // Waits until the server has the hello, so that Close hits a connection that is dialled
        // but not yet authenticated. An earlier Close would only test the refusal of a new dial.
        EXPECT_TRUE(co_await net::testing::WaitFor(s.opt.seen->hello));
        (void)c->Close();
        // Set only after Close: the late answer must not bring the closed client back to life.
        s.opt.answer->Set();
        EXPECT_TRUE(co_await net::testing::WaitFor(done));
        EXPECT_FALSE(*result);
        EXPECT_EQ(c->Current(), nullptr);
      },
      opt);
}

TEST(HysteriaClient, ReconnectsOnceWhenTheConnectionDied) {
  ASSERT_TRUE(TestPki().ok);
  WithServer([](Server& s) -> Task<void> {
    auto dialer = std::make_shared<LoopbackDialer>();
    auto c = Client::New(Config(s));
    auto t = co_await c->DialTcp("example.com", 80, dialer);
    NIMBRA_CO_ASSERT(t);
    // Keeping this reference holds the old connection object in memory, so the new one cannot get
    // the same address and the comparison below is reliable.
    auto first = c->Current();
    (void)first->CloseWithError(0, "");  // as if the path had died
    (void)co_await first->Done();
    // The old connection has fully ended by now, so no stream can be opened on it and this dial
    // has to take the reconnect path.
    auto again = co_await c->DialTcp("example.com", 81, dialer);
    NIMBRA_CO_ASSERT(again);
    std::string back = co_await Echo(**again, "x");
    EXPECT_EQ(back, "example.com:81|x");
    EXPECT_NE(c->Current(), first);
    EXPECT_EQ(Connections(s), 2);
    (void)c->Close();
  });
}

Task<void> UdpRoundTrips(Server& s, ClientConfig cfg) {
  auto dialer = std::make_shared<LoopbackDialer>();
  auto c = Client::New(cfg);
  auto u = co_await c->DialUdp(dialer);
  NIMBRA_CO_ASSERT(u);
  EXPECT_EQ((*u)->Id(), 100u);
  struct Send {
    std::string address;
    size_t size;
  };
  // One address of each kind, and sizes on both sides of the split: 5 bytes fit one datagram,
  // while the larger two go out as fragments and must be joined again.
  const Send sends[] = {{"192.0.2.1:53", 5}, {"[2001:db8::5]:5353", 3000}, {"example.com:9", 60000}};
  for (const auto& send : sends) {
    SCOPED_TRACE(send.address);
    Bytes payload(send.size);
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so misplaced
    // fragments are likely to show. Index 37, for example, gives 259, stored as 3.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    auto w = co_await (*u)->WriteTo(payload, send.address);
    NIMBRA_CO_ASSERT(w);
    auto m = co_await (*u)->ReadFrom();
    NIMBRA_CO_ASSERT(m);
    EXPECT_EQ(m->address, send.address);
    EXPECT_TRUE(std::equal(m->data.begin(), m->data.end(), payload.begin(), payload.end()));
  }
  {
    std::lock_guard lock(s.opt.seen->mu);
    auto& f = s.opt.seen->fragments;
    // Guards the reads of the first element below, just as the check against n guards the loop.
    NIMBRA_CO_ASSERT(f.size() > 2);
    // The 3,000-byte payload: one message id in 1..65535, ids 0..n-1.
    uint16_t id = f[0].msg_id;
    EXPECT_NE(id, 0);
    size_t n = f[0].frag_count;
    NIMBRA_CO_ASSERT(f.size() >= n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(f[i].msg_id, id);
      EXPECT_EQ(f[i].frag_id, i);
      EXPECT_EQ(f[i].session_id, 100u);
    }
  }
  // Above what a length field holds: refused at the sender, not cut.
  Bytes huge(65536);
  auto big = co_await (*u)->WriteTo(huge, "192.0.2.1:53");
  EXPECT_FALSE(big);
  auto bad = co_await (*u)->WriteTo(huge, "no-port");
  EXPECT_FALSE(bad);
  // Close ends a pending read with "closed".
  auto ex = co_await asio::this_coro::executor;
  task::Event read_done;
  auto session = *u;
  // The read may start before or after Close; both orders must end in "closed". The session is
  // passed by value, so the coroutine keeps it alive by itself.
  task::Spawn(ex,
              [](UdpConnPtr s, task::Event done) -> Task<void> {
                auto r = co_await s->ReadFrom();
                EXPECT_FALSE(r);
                if (!r) {
                  EXPECT_EQ(r.error().Message(), "closed");
                }
                done.Set();
              }(session, read_done),
              "pending read");
  (void)session->Close();
  EXPECT_TRUE(co_await net::testing::WaitFor(read_done));
  (void)c->Close();
}

TEST(HysteriaClient, UdpSessionsWithFragments) {
  ASSERT_TRUE(TestPki().ok);
  WithServer([](Server& s) -> Task<void> {
    co_await UdpRoundTrips(s, Config(s));
  });
}

// A session whose reader lags keeps what fits its byte bound and drops the
// rest, though far fewer messages than the count bound arrived. A second
// session's echo, read from the same connection after them, shows every
// earlier reply has reached the first session's queue.
TEST(HysteriaClient, UdpQueueIsBoundedInBytes) {
  ASSERT_TRUE(TestPki().ok);
  WithServer([](Server& s) -> Task<void> {
    auto dialer = std::make_shared<LoopbackDialer>();
    auto cfg = Config(s);
    cfg.udp_queue_bytes = 10000;
    auto c = Client::New(cfg);
    auto lagging = co_await c->DialUdp(dialer);
    NIMBRA_CO_ASSERT(lagging);
    auto probe = co_await c->DialUdp(dialer);
    NIMBRA_CO_ASSERT(probe);
    // Each payload is filled with its own index, so the first byte tells later which messages
    // survived. Three take 9,000 of the 10,000 bytes, a fourth would make 12,000, and the one-byte
    // message brings them to 9,001.
    for (uint8_t i = 0; i < 5; ++i) {
      Bytes big(3000, i);  // three fit in 10,000 bytes
      NIMBRA_CO_ASSERT(co_await (*lagging)->WriteTo(big, "192.0.2.1:53"));
    }
    Bytes ping{'p'};
    NIMBRA_CO_ASSERT(co_await (*probe)->WriteTo(ping, "192.0.2.1:53"));
    auto pong = co_await (*probe)->ReadFrom();
    NIMBRA_CO_ASSERT(pong);
    // A small message still fits beside the three and comes right after
    // them: the fourth and fifth were dropped.
    Bytes last{'z'};
    NIMBRA_CO_ASSERT(co_await (*lagging)->WriteTo(last, "192.0.2.1:53"));
    std::vector<uint8_t> got;
    // Exactly four reads, as four messages are expected; a fifth would wait for a message that
    // never comes.
    for (int i = 0; i < 4; ++i) {
      auto m = co_await (*lagging)->ReadFrom();
      NIMBRA_CO_ASSERT(m);
      // 0xff marks an empty message, which has no first byte to read, and differs from every value
      // expected here.
      got.push_back(static_cast<uint8_t>(m->data.empty() ? 0xff : m->data[0]));
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 2, 'z'}));
    (void)c->Close();
  });
}

// The same through the packet disguises, and a wrong XPlus key that QUIC
// never gets through.
TEST(HysteriaClient, ObfuscatedCarriers) {
  ASSERT_TRUE(TestPki().ok);
  struct Case {
    const char* name;
    std::string server_layer, server_key, protocol, client_key;
  };
  // Carrier and key are set separately on each side and must agree. The first case names "udp"
  // outright, which stands for the same carrier as the empty default.
  const Case cases[] = {
      {"xplus", "xplus", "k3y", "udp", "k3y"},
      {"wechat-video plain", "wechat", "", "wechat-video", ""},
      {"wechat-video with xplus", "wechat", "k3y", "wechat-video", "k3y"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    WithServer(
        [&k](Server& s) -> Task<void> {
          auto cfg = Config(s);
          cfg.protocol = k.protocol;
          if (!k.client_key.empty()) cfg.obfs = NewXPlusObfuscator(k.client_key);
          co_await UdpRoundTrips(s, cfg);
        },
        {}, k.server_layer, k.server_key);
  }
  WithServer(
      [](Server& s) -> Task<void> {
    auto cfg = Config(s);
    cfg.obfs = NewXPlusObfuscator("other");
    // The server cannot make sense of these packets, so the dial ends by this timeout; 300 ms
    // keeps the wait short. The count of 0 below shows that nothing got as far as an accepted
    // connection.
    cfg.quic.transport.handshake_timeout = std::chrono::milliseconds(300);
    auto c = Client::New(cfg);
    auto t = co_await c->DialTcp("example.com", 80, std::make_shared<LoopbackDialer>());
    EXPECT_FALSE(t);
    EXPECT_EQ(Connections(s), 0);
  });
}

TEST(HysteriaClient, ProtocolsThatAreNotCarried) {
  task::RunSyncVoid([]() -> Task<void> {
    for (auto [protocol, error] : {std::pair{"faketcp", "faketcp is not supported on this platform"},
                                   std::pair{"tcp", "unsupported protocol: tcp"}}) {
      ClientConfig cfg;
      // No server is started: the dial has to fail because of the protocol. New accepts the bad
      // value without complaint, and the error appears at the first dial.
      cfg.server = "127.0.0.1:1";
      cfg.protocol = protocol;
      auto c = Client::New(cfg);
      auto t = co_await c->DialTcp("example.com", 80, std::make_shared<LoopbackDialer>());
      NIMBRA_CO_ASSERT(!t);
      EXPECT_EQ(t.error().Message(), error);
    }
  });
}

// ---------------------------------------------------------------- packet layers

TEST(HysteriaObfs, XPlus) {
  auto x = NewXPlusObfuscator("key");
  Bytes out(64), back(64);
  // An empty payload still yields the 16-byte salt.
  EXPECT_EQ(x->Obfuscate({}, out), 16u);
  EXPECT_EQ(x->Deobfuscate(ByteView(out).first(16), back), 0u) << "the salt alone is no packet";
  // The shortest packet that decodes: 17 bytes less the 16 of salt leave 1.
  Bytes one(17);
  EXPECT_EQ(x->Deobfuscate(one, back), 1u);
  Bytes payload{'h', 'e', 'l', 'l', 'o'};
  Bytes a(64), b(64);
  ASSERT_EQ(x->Obfuscate(payload, a), 21u);
  ASSERT_EQ(x->Obfuscate(payload, b), 21u);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 21), Bytes(b.begin(), b.begin() + 21)) << "a fresh salt each time";
  for (auto* o : {&a, &b}) {
    ASSERT_EQ(x->Deobfuscate(ByteView(*o).first(21), back), 5u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 5), payload);
  }
  // The keystream is SHA-256(key || salt): byte i is XORed with byte i % 32.
  uint8_t salt[16];
  std::memcpy(salt, a.data(), 16);
  auto ks = XPlusKeystream("key", salt);
  // Offset 16 is the first byte after the salt, so it pairs with keystream byte 0.
  EXPECT_EQ(a[16], payload[0] ^ ks[0]);
  // An output that is too small is reported as 0, with nothing cut: 4 bytes hold neither the 21 of
  // the packet nor the 5 of the payload.
  Bytes small(4);
  EXPECT_EQ(x->Obfuscate(payload, small), 0u);
  EXPECT_EQ(x->Deobfuscate(ByteView(a).first(21), small), 0u);
}

TEST(HysteriaObfs, WeChatHeaderCountsUp) {
  task::RunSyncVoid([]() -> Task<void> {
    auto inner = co_await net::testing::UdpLoopback();
    auto peer = co_await net::testing::UdpLoopback();
    auto w = std::make_shared<ObfsWeChatUdpConn>(inner, NewDummyObfuscator());
    uint32_t sn = w->NextSequence();
    // The start fits 16 bits although the field has 32, which leaves the counter ample room to
    // climb before it wraps.
    EXPECT_LT(sn, 65536u);
    Bytes payload{'a', 'b', 'c'};
    for (int i = 0; i < 2; ++i) {
      auto s = co_await w->WriteTo(std::as_bytes(std::span(payload)), peer->LocalAddr().ip);
      // The count returned is the caller's 3 bytes; the 13 of the header show only on the wire,
      // where 16 arrive.
      NIMBRA_CO_ASSERT(s && *s == 3);
      std::byte got[64];
      auto r = co_await peer->ReadFrom(got);
      NIMBRA_CO_ASSERT(r);
      EXPECT_EQ(r->n, kWeChatHeader + 3);
      auto* g = reinterpret_cast<const uint8_t*>(got);
      const uint8_t fixed[] = {0xa1, 0x08};
      EXPECT_TRUE(std::equal(fixed, fixed + 2, g));
      // The sequence is big-endian in bytes 2 to 5: a value of 0x0102 travels as 00 00 01 02. Each
      // byte is widened before its shift so that the high one cannot overflow an int.
      uint32_t seq = uint32_t{g[2]} << 24 | uint32_t{g[3]} << 16 | uint32_t{g[4]} << 8 | g[5];
      EXPECT_EQ(seq, sn + i);
      const uint8_t tail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
      EXPECT_TRUE(std::equal(tail, tail + 7, g + 6));
      EXPECT_EQ(std::memcmp(g + 13, "abc", 3), 0);
    }
    // What cannot fit the write buffer with the header is refused, not cut.
    Bytes huge(kObfsBuffer - kWeChatHeader + 1);
    auto big = co_await w->WriteTo(std::as_bytes(std::span(huge)), peer->LocalAddr().ip);
    NIMBRA_CO_ASSERT(!big);
    EXPECT_TRUE(big.error().Is(ErrObfsTooLarge));
    EXPECT_EQ(w->NextSequence(), sn + 2) << "a refused datagram takes no sequence number";
    // A datagram of the header alone reads as 0 bytes, without an error.
    Bytes header(kWeChatHeader, 1);
    (void)co_await peer->WriteTo(std::as_bytes(std::span(header)), inner->LocalAddr().ip);
    std::byte buf[64];
    auto r = co_await w->ReadFrom(buf);
    NIMBRA_CO_ASSERT(r);
    EXPECT_EQ(r->n, 0u);
    (void)w->Close();
    (void)peer->Close();
  });
}

TEST(HysteriaHop, PortLists) {
  struct Case {
    const char* text;
    std::vector<uint16_t> ports;
    const ErrorKind* error;
  };
  // An item with a hyphen fails as a range, one without as a port. Order and duplicates are kept,
  // a reversed range is turned round, and blanks are not trimmed, so "80, 81" fails. The trailing
  // comma in "80," leaves an empty item, which is no port.
  const Case cases[] = {
      {"443", {443}, nullptr},
      {"1000-1003,80", {1000, 1001, 1002, 1003, 80}, nullptr},
      {"1003-1000", {1000, 1001, 1002, 1003}, nullptr},
      {"5,5", {5, 5}, nullptr},
      {"0-1,65535", {0, 1, 65535}, nullptr},
      {"1-2-3", {}, &ErrInvalidPortRange},
      {"1-x", {}, &ErrInvalidPortRange},
      {"-5", {}, &ErrInvalidPortRange},
      {"5-", {}, &ErrInvalidPortRange},
      {"", {}, &ErrInvalidPort},
      {"http", {}, &ErrInvalidPort},
      {"65536", {}, &ErrInvalidPort},
      {"80,", {}, &ErrInvalidPort},
      {"80, 81", {}, &ErrInvalidPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParsePorts(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.error));
      // The message is the bare text of the kind, with no offending item added.
      EXPECT_EQ(r.error().Message(), c.error->text);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.ports);
    }
  }
}

// The shared hopping connection under the Hysteria client: sockets come
// from the client's dialer, each under the obfuscator, and a bad list or
// interval is refused before any socket opens.
TEST(HysteriaHop, HoppingOverTheDialersSockets) {
  task::RunSyncVoid([]() -> Task<void> {
    auto a = co_await net::testing::UdpLoopback();
    auto server = a->LocalAddr().ip;
    auto dialer = std::make_shared<LoopbackDialer>();
    std::string bad = "1-x";
    auto refused = co_await OpenHopping(server, bad, std::chrono::seconds(1), nullptr, dialer);
    EXPECT_FALSE(refused);
    std::string ports = std::to_string(server.port);
    auto zero = co_await OpenHopping(server, ports, std::chrono::seconds(0), nullptr, dialer);
    NIMBRA_CO_ASSERT(!zero);
    EXPECT_TRUE(zero.error().Is(ErrHopInterval));
    EXPECT_EQ(dialer->sockets.load(), 0);

    auto xplus = NewXPlusObfuscator("k");
    // An hour between hops keeps the timer out of the test, so the sockets change only when Hop is
    // called.
    auto h = co_await OpenHopping(server, ports, std::chrono::hours(1), xplus, dialer);
    NIMBRA_CO_ASSERT(h);
    auto decoded = NewObfsUdpConn(a, xplus);
    for (int hop = 0; hop < 2; ++hop) {
      // The ping is sent to an empty address: the hopping connection chooses the destination
      // itself, and the list holds only this server's port. The digit tells the two rounds apart.
      Bytes ping{'p', static_cast<uint8_t>('0' + hop)};
      (void)co_await (*h)->WriteTo(std::as_bytes(std::span(ping)), net::AddrPort());
      std::byte buf[16];
      auto r = co_await decoded->ReadFrom(buf);
      NIMBRA_CO_ASSERT(r);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->n), std::string("p") + char('0' + hop));
      auto moved = co_await (*h)->Hop();
      EXPECT_TRUE(moved);
    }
    // One socket from opening and one from each of the two hops.
    EXPECT_EQ(dialer->sockets.load(), 3);
    // Closed and let go, it is gone: the hop task waiting out its hour
    // holds no reference and ends with the close.
    std::weak_ptr<hysteria2::HopPacketConn> weak = *h;
    (void)(*h)->Close();
    // Overwrites the result to drop the test's own reference, leaving only those held elsewhere
    // for the weak pointer to reveal.
    h = Fail(ErrClosed);
    // Goes to the back of the executor's queue, so the hop task woken by Close can finish and free
    // its frame before the check.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_TRUE(weak.expired());
    (void)a->Close();
  });
}

}  // namespace
}  // namespace nimbra::hysteria
