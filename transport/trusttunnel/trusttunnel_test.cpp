/*
 * Checks the codec against hand-written bytes, then the packet connection over a bare TCP pair,
 * then the client and service together over HTTP/2 and HTTP/3. In the end-to-end tests an echo
 * service runs as a spawned task and records each tunnel's target and user in a shared Seen, which
 * the test compares once the echoes are back. Refusals are tested with raw HTTP/2 requests as well
 * as through the client. The last test counts how the pool spreads tunnels over connections.
 */
#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/quic/testing_peer.h"
#include "transport/trusttunnel/client.h"
#include "transport/trusttunnel/protocol.h"
#include "transport/trusttunnel/server.h"

namespace nimbra::trusttunnel {
namespace {

using net::testing::TcpPair;

std::string Hex(net::ConstBytes b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", uint8_t(c));
  return out;
}

net::AddrPort AP(const char* ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(TrustTunnel, ClientFrameBytes) {
  // The length field counts what follows it: two 16-byte addresses with 2-byte ports, the name's
  // length byte, the name and the payload, so 36 + 1 + 7 + 3 = 47, or 0x2f. The first 36 hex zeros
  // are the source address and port, left blank. With the 4 length bytes the frame is 51.
  auto f = EncodeClientFrame(net::AsBytes("abc"), AP("192.0.2.1", 53));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(Hex(f->Content()), "0000002f" + std::string(36, '0') + std::string(24, '0') + "c0000201" "0035" "07" +
                                   Hex(net::AsBytes("Kestrum")) + "616263");
  EXPECT_EQ(f->Len(), 51u);
  // A name over 255 bytes is cut; an empty datagram is a header alone.
  auto long_name = EncodeClientFrame({}, AP("::1", 1), std::string(300, 'n'));
  ASSERT_TRUE(long_name.has_value());
  EXPECT_EQ(long_name->Len(), 41u + 255u);
  EXPECT_EQ(Hex(long_name->Content().first(4)), fmt::format("{:08x}", 37 + 255));
  // Byte 40 is the last of the fixed header and holds the name's length; 255 is the most it can
  // say, hence the cut.
  EXPECT_EQ(uint8_t(long_name->Content()[40]), 255);
  auto empty = EncodeServerFrame({}, AP("192.0.2.1", 53));
  ASSERT_TRUE(empty.has_value());
  // 0x24 is 36, the two addresses and ports alone: a server frame has no name. With the length
  // field that makes the 40 of kServerHeader.
  EXPECT_EQ(Hex(empty->Content().first(4)), "00000024");
  // A default-constructed destination is refused although the payload is fine.
  EXPECT_FALSE(EncodeClientFrame(net::AsBytes("x"), net::AddrPort()).has_value());
}

TEST(TrustTunnel, SixteenByteAddresses) {
  struct Case {
    const char* ip;
    std::string bytes;
    const char* reads_as;
  } cases[] = {
      {"192.0.2.1", std::string(24, '0') + "c0000201", "192.0.2.1"},
      {"::1", std::string(30, '0') + "01", "::1"},
      {"0.0.0.1", std::string(30, '0') + "01", "::1"},
      {"0.0.0.0", std::string(32, '0'), "0.0.0.0"},
      {"::ffff:192.0.2.1", std::string(20, '0') + "ffffc0000201", "::ffff:192.0.2.1"},
      {"2001:db8::2", "20010db8" + std::string(22, '0') + "02", "2001:db8::2"},
  };
  for (const auto& c : cases) {
    std::byte b[16];
    PutPaddingIP(b, asio::ip::make_address(c.ip));
    EXPECT_EQ(Hex(b), c.bytes) << c.ip;
    EXPECT_EQ(Parse16BytesIP(b).to_string(), c.reads_as) << c.ip;
  }
}

TEST(TrustTunnel, BasicAuthentication) {
  // A password with a colon pins where the pair is split: "alice:pa:ss" must break at the first
  // colon, or the user would be "alice:pa".
  const std::map<std::string, std::string> users = {{"alice", "pa:ss"}, {"bob", "x"}};
  // substr(6) drops "Basic " so the same Base64 can go behind another scheme word. The refusals
  // cover a wrong password, an unknown user, another scheme, bad Base64, an empty user and a value
  // that is the scheme word alone.
  struct Case {
    std::string value;
    const char* user;  // null: refused
  } cases[] = {
      {BasicAuth("alice", "pa:ss"), "alice"},
      {"bAsIc " + BasicAuth("bob", "x").substr(6), "bob"},
      {BasicAuth("bob", "y"), nullptr},
      {BasicAuth("carol", "x"), nullptr},
      {"Bearer " + BasicAuth("bob", "x").substr(6), nullptr},
      {"Basic !!!", nullptr},
      {"Basic " + BasicAuth("", "").substr(6), nullptr},
      {"Basic", nullptr},
  };
  for (const auto& c : cases) {
    auto u = VerifyBasicAuth(c.value, users);
    if (c.user) {
      ASSERT_TRUE(u.has_value()) << c.value;
      EXPECT_EQ(*u, c.user);
    } else {
      EXPECT_FALSE(u.has_value()) << c.value;
    }
  }
  // With no users configured, credentials that were good above are refused too.
  EXPECT_FALSE(VerifyBasicAuth(BasicAuth("alice", "pa:ss"), {}).has_value());
}

TEST(TrustTunnel, FramesBothWays) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    // The framing needs nothing from HTTP/2, so a plain TCP pair can serve as the stream; the flag
    // picks which header each end writes and which it expects.
    PacketConn client(a, false), server(b, true);
    const auto dns = AP("192.0.2.1", 53);
    auto w = co_await client.WriteTo(net::AsBytes("ping"), dns);
    // The plain gtest ASSERT macros use `return`, which a coroutine cannot contain, so coroutines
    // here use this one.
    NIMBRA_CO_ASSERT(w.has_value());
    auto got = co_await server.WaitReadFrom();
    NIMBRA_CO_ASSERT(got.has_value());
    EXPECT_EQ(net::AsText(got->buffer.Content()), "ping");
    // On the server `from` is the destination the client wrote to, not the client's own address.
    EXPECT_EQ(got->from, AP("192.0.2.1", 53));
    // In the other direction the address given to WriteTo is the source the client will see.
    const auto from = AP("2001:db8::2", 5353);
    auto back = co_await server.WriteTo(net::AsBytes("pong"), from);
    NIMBRA_CO_ASSERT(back.has_value());
    std::byte buf[64];
    auto r = co_await client.ReadFrom(buf);
    NIMBRA_CO_ASSERT(r.has_value());
    EXPECT_EQ(net::AsText(net::ConstBytes(buf, r->n)), "pong");
    EXPECT_EQ(r->from, AP("2001:db8::2", 5353));
    const net::ConstBytes nothing;
    const auto to = AP("192.0.2.1", 53);
    // An empty datagram is valid in UDP: it must arrive as a packet of length 0, not as an error
    // or the end of the stream.
    auto empty = co_await client.WriteTo(nothing, to);
    NIMBRA_CO_ASSERT(empty.has_value());
    auto e = co_await server.WaitReadFrom();
    NIMBRA_CO_ASSERT(e.has_value());
    EXPECT_EQ(e->buffer.Len(), 0u);
  });
}

TEST(TrustTunnel, BadFrameLengths) {
  // Client, L=40: 37 fixed bytes and a 7-byte name already need 44, so the payload would be -4
  // bytes. Server, L=35: one less than the 36 that two addresses and ports take. The last length
  // is not too small but claims far more than a datagram can hold, so it fails for lack of room.
  struct Case {
    const char* name;
    std::string head;  // hex
    bool server;       // read by the server (a client frame)
    const char* error;
  } cases[] = {
      {"client L=40 N=7", "00000028" + std::string(72, '0') + "07" + Hex(net::AsBytes("Kestrum")), true,
       "invalid udp length: 40"},
      {"server L=35", "00000023" + std::string(72, '0'), false, "invalid udp length: 35"},
      {"server claims 4 GiB", "ffffffff" + std::string(72, '0'), false, "short buffer"},
  };
  for (const auto& c : cases) {
    // The coroutine reaches c through the lambda object, a temporary that lives until the
    // RunSyncVoid call returns.
    task::RunSyncVoid([&c]() -> Task<void> {
      auto [a, b] = co_await TcpPair();
      std::string raw;
      // Turns each pair of hex digits into one byte.
      for (size_t i = 0; i + 1 < c.head.size(); i += 2) raw.push_back(char(std::stoi(c.head.substr(i, 2), nullptr, 16)));
      auto w = co_await a->Write(net::AsBytes(raw));
      NIMBRA_CO_ASSERT(w.has_value());
      PacketConn pc(b, c.server);
      auto r = co_await pc.WaitReadFrom();
      NIMBRA_CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      // The other end is still open and sends nothing more, so a second read that went back to the
      // stream would hang; it has to fail from the remembered broken state.
      auto again = co_await pc.WaitReadFrom();
      EXPECT_FALSE(again.has_value()) << c.name << ": the framing is lost";
    });
  }
}

TEST(TrustTunnel, PoolLimitsDefault) {
  // No dial function is set, so this also shows that building the pool and picking a client
  // connect to nothing.
  ClientOptions o;
  PoolClient pool(o);
  EXPECT_EQ(pool.Clients(), 1u);
  // An idle client takes the next tunnel.
  auto c = pool.GetClient();
  EXPECT_EQ(pool.Clients(), 1u);
  EXPECT_EQ(c->Count(), 0);
  // rfind with position 0 can only match at the start, which makes this a prefix test; the rest of
  // the string is left open.
  EXPECT_EQ(TCPUserAgent().rfind("windows Kestrum/", 0), 0u);
}

}  // namespace
}  // namespace nimbra::trusttunnel

namespace nimbra::trusttunnel {
namespace {

// One entry is pushed to both lists per tunnel, TCP or UDP, in the order the handlers are called,
// so equal indexes belong together.
struct Seen {
  std::vector<std::string> targets;
  std::vector<std::string> users;
};

// Sends back what it reads until either direction fails. Returning is what tells the service that
// the tunnel is over.
Task<void> Echo(net::ConnPtr c) {
  std::array<std::byte, 512> buf;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    auto w = co_await c->Write(net::ConstBytes(buf.data(), *n));
    if (!w) break;
  }
}

Task<void> EchoPackets(net::PacketConnPtr pc) {
  for (;;) {
    auto p = co_await pc->WaitReadFrom();
    if (!p) break;
    // Replies from the address the client wrote to, so the client gets its echo from the
    // destination it chose.
    auto w = co_await pc->WriteTo(p->buffer.Content(), p->from);
    if (!w) break;
  }
}

// Passes an open connection off as a dial result. It hands out the same connection on every call,
// so it suits tests where the client dials once.
Task<Result<net::ConnPtr>> Ready(net::ConnPtr c) { co_return c; }

// Runs the server session until it is done. The service is held by this frame and by the stream
// handler, because its stream coroutines refer to the service's users and handlers.
Task<void> Serve(net::ConnPtr conn, std::shared_ptr<Service> svc) {
  auto s = http2::Session::Server(
      std::move(conn), [svc](http2::StreamPtr st) { return svc->ServeStream(std::move(st)); });
  if (s) co_await (*s)->Done();
}

std::shared_ptr<Service> NewService(std::shared_ptr<Seen> seen) {
  ServiceHandler h;
  // The handlers are plain lambdas that return the echo coroutine, not coroutines themselves: the
  // captures are used before the first suspension, and the connection moves into the coroutine's
  // own parameter.
  h.NewConnection = [seen](net::ConnPtr c, packet::Socksaddr, packet::Socksaddr dst, std::string user) {
    seen->targets.push_back(dst.String());
    seen->users.push_back(user);
    return Echo(std::move(c));
  };
  h.NewPacketConnection = [seen](net::PacketConnPtr pc, packet::Socksaddr, packet::Socksaddr dst, std::string user) {
    seen->targets.push_back(dst.String());
    seen->users.push_back(user);
    return EchoPackets(std::move(pc));
  };
  // The password holds a colon, so every accepted login in these tests also covers the split at
  // the first one.
  return std::make_shared<Service>(std::map<std::string, std::string>{{"alice", "s3:cret"}}, std::move(h));
}

// The client and the service over one loopback connection.
TEST(TrustTunnel, ClientAndServiceOverHttp2) {
  task::RunSyncVoid([]() -> Task<void> {
    auto seen = std::make_shared<Seen>();
    auto [a, b] = co_await TcpPair();
    auto ex = co_await asio::this_coro::executor;
    // The server shares the test's executor and advances whenever the test awaits something.
    task::Spawn(ex, Serve(b, NewService(seen)), "trusttunnel test server");
    ClientOptions o;
    // There is just one connection to give out, so the health check, the tunnels and the UDP flow
    // below must share it as separate streams.
    o.Dial = [a](task::Context) { return Ready(a); };
    o.Username = "alice";
    o.Password = "s3:cret";
    auto client = std::make_shared<Client>(o);
    auto ctx = task::Context::Background();

    auto health = co_await client->HealthCheck(ctx);
    EXPECT_TRUE(health.has_value()) << health.error().Message();

    // A name, an IPv6 address and a mapped IPv4 address: the first must reach the handler
    // unresolved, the last as plain 192.0.2.7.
    for (std::string target : {"example.com:443", "[2001:db8::1]:80", "[::ffff:192.0.2.7]:22"}) {
      auto c = co_await client->Dial(ctx, target);
      NIMBRA_CO_ASSERT(c.has_value());
      auto w = co_await (*c)->Write(net::AsBytes("hi"));
      NIMBRA_CO_ASSERT(w.has_value());
      EXPECT_EQ(co_await net::testing::ReadText(**c, 2), "hi") << target;
      // The count follows open tunnels: 1 while this one lives and 0 as soon as Close returns,
      // without waiting for the server. The pool's choice of client rests on it.
      EXPECT_EQ(client->Count(), 1);
      (void)(*c)->Close();
      EXPECT_EQ(client->Count(), 0);
    }
    auto pc = co_await client->ListenPacket(ctx);
    NIMBRA_CO_ASSERT(pc.has_value());
    const auto dst = AP("192.0.2.1", 53);
    // A single datagram is sent, and the service reads it before calling the handler to learn the
    // destination. Its echo therefore proves that the packet put back is delivered first and not
    // lost.
    auto w = co_await (*pc)->WriteTo(net::AsBytes("ping"), dst);
    NIMBRA_CO_ASSERT(w.has_value());
    std::byte buf[64];
    auto r = co_await (*pc)->ReadFrom(buf);
    NIMBRA_CO_ASSERT(r.has_value());
    EXPECT_EQ(net::AsText(net::ConstBytes(buf, r->n)), "ping");
    EXPECT_EQ(r->from, dst);
    (void)(*pc)->Close();
    // Four entries for five requests: the health check ends before any handler. Each echo has
    // already returned by now, so the lists are complete.
    EXPECT_EQ(seen->targets, (std::vector<std::string>{"example.com:443", "[2001:db8::1]:80", "192.0.2.7:22",
                                                       "192.0.2.1:53"}));
    EXPECT_EQ(seen->users, std::vector<std::string>(4, "alice"));
    client->Close();
  });
}

// An HTTP/3 service on our QUIC listener; `accepted` keeps its connections.
struct H3Service {
  quic::ListenerPtr listener;
  net::AddrPort addr;
  // Shared with the accept task, which keeps running after Start has returned this struct by
  // value.
  std::shared_ptr<std::vector<quic::ConnectionPtr>> accepted = std::make_shared<std::vector<quic::ConnectionPtr>>();
  std::shared_ptr<std::atomic<int>> early = std::make_shared<std::atomic<int>>(0);  // requests in 0-RTT data

  // Returns with the listener already bound and its address known, so a client may dial at once;
  // the accept loop goes on in the background.
  static Task<H3Service> Start(std::shared_ptr<Service> svc) {
    H3Service h;
    auto pc = co_await net::testing::UdpLoopback();
    quic::ServerConfig sc;
    sc.tls = quic::testing::ServerTls({"h3"});
    // Without the server's consent the early data count checked at the end would stay 0.
    sc.allow_early_data = true;
    auto l = quic::Listen(pc, sc);
    EXPECT_TRUE(l);
    h.listener = *l;
    h.addr = pc->LocalAddr().ip;
    task::Spawn(co_await asio::this_coro::executor, Accept(h.listener, svc, h.accepted, h.early),
                "trusttunnel h3 test server");
    co_return h;
  }
  // Static and with parameters by value, so the coroutine depends on no H3Service object. Closing
  // the listener makes Accept fail, which ends the loop.
  static Task<void> Accept(quic::ListenerPtr l, std::shared_ptr<Service> svc,
                           std::shared_ptr<std::vector<quic::ConnectionPtr>> accepted,
                           std::shared_ptr<std::atomic<int>> early) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      accepted->push_back(*c);
      quic::ConnectionPtr conn = *c;
      http3::Session::Handler h = [svc, conn, early](http3::RequestStreamPtr st) {
        // Asked for each request, but about the whole connection: several tunnels on one resumed
        // connection could each add to the count. The test opens just one there, hence its
        // expected 1.
        if (conn->UsedEarlyData()) ++*early;
        return svc->ServeStream(std::move(st));
      };
      http3::Options opts;
      (void)co_await http3::Session::Server(*c, opts, h);
    }
  }
};

// As the proxy dials: one TLS configuration (its tickets) for every
// connection, 0-RTT asked.
Task<Result<quic::ConnectionPtr>> DialH3(net::AddrPort to, std::shared_ptr<const tls::Config> tls,
                                         std::shared_ptr<std::vector<quic::ConnectionPtr>> dialed) {
  // Each dial gets a UDP socket of its own; what carries over between connections is the TLS
  // configuration.
  auto pc = co_await net::testing::UdpLoopback();
  quic::ClientConfig cc;
  cc.tls = std::move(tls);
  cc.early_data = true;
  auto c = co_await quic::Dial(task::Context::Background(), pc, to, cc);
  // Kept so the test can count the dials and wait for the client's side of a connection to end.
  if (c) dialed->push_back(*c);
  co_return c;
}

// The client and the service over HTTP/3: tunnels and a UDP flow share one
// QUIC connection, a wrong password is answered 407, and a connection the
// server ends is dialled again by the next tunnel, its CONNECT in 0-RTT data.
TEST(TrustTunnel, ClientAndServiceOverHttp3) {
  // Checked outside the coroutine, where the ordinary ASSERT macro may return.
  ASSERT_TRUE(quic::testing::TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto seen = std::make_shared<Seen>();
    auto server = co_await H3Service::Start(NewService(seen));
    ClientOptions o;
    const auto to = server.addr;
    auto dialed = std::make_shared<std::vector<quic::ConnectionPtr>>();
    // Made once, outside the dial function: a new configuration per dial would have no ticket from
    // the first connection to resume with.
    std::shared_ptr<const tls::Config> tls = quic::testing::ClientTls({"h3"});
    o.DialQUIC = [to, tls, dialed](task::Context) { return DialH3(to, tls, dialed); };
    o.Username = "alice";
    o.Password = "s3:cret";
    auto client = std::make_shared<Client>(o);
    auto ctx = task::Context::Background();
    auto health = co_await client->HealthCheck(ctx);
    EXPECT_TRUE(health.has_value()) << health.error().Message();
    for (std::string target : {"example.com:443", "[2001:db8::1]:80"}) {
      auto c = co_await client->Dial(ctx, target);
      NIMBRA_CO_ASSERT(c.has_value());
      auto w = co_await (*c)->Write(net::AsBytes("hi"));
      NIMBRA_CO_ASSERT(w.has_value());
      EXPECT_EQ(co_await net::testing::ReadText(**c, 2), "hi") << target;
      (void)(*c)->Close();
    }
    auto pc = co_await client->ListenPacket(ctx);
    NIMBRA_CO_ASSERT(pc.has_value());
    const auto dst = AP("192.0.2.1", 53);
    auto w = co_await (*pc)->WriteTo(net::AsBytes("ping"), dst);
    NIMBRA_CO_ASSERT(w.has_value());
    std::byte buf[64];
    auto r = co_await (*pc)->ReadFrom(buf);
    NIMBRA_CO_ASSERT(r.has_value());
    EXPECT_EQ(net::AsText(net::ConstBytes(buf, r->n)), "ping");
    (void)(*pc)->Close();
    EXPECT_EQ(server.accepted->size(), 1u) << "every tunnel rides the first QUIC connection";
    EXPECT_EQ(seen->targets, (std::vector<std::string>{"example.com:443", "[2001:db8::1]:80", "192.0.2.1:53"}));

    // Ends the connections from the server's side; the client object is not told directly and has
    // to notice.
    for (auto& c : *server.accepted) (void)c->CloseWithError(0x100, "");
    // Guards the front() below, which is undefined on an empty vector, and confirms from the
    // client's side that one dial served everything so far.
    NIMBRA_CO_ASSERT(dialed->size() == 1u);
    // Once the client has seen the close, a tunnel needs a new connection.
    (void)co_await dialed->front()->Done();
    // The same client object is used: it must drop the dead connection and dial again without the
    // caller's help.
    auto after = co_await client->Dial(ctx, "example.com:22");
    NIMBRA_CO_ASSERT(after.has_value());
    auto aw = co_await (*after)->Write(net::AsBytes("ok"));
    NIMBRA_CO_ASSERT(aw.has_value());
    EXPECT_EQ(co_await net::testing::ReadText(**after, 2), "ok");
    (void)(*after)->Close();
    EXPECT_EQ(server.accepted->size(), 2u);
    EXPECT_EQ(server.early->load(), 1) << "the second connection resumes with 0-RTT";
    client->Close();

    o.Password = "guess";
    auto wrong = std::make_shared<Client>(o);
    // Dial succeeds even with a wrong password, because it does not wait for the answer to
    // CONNECT. The refusal surfaces on the first read.
    auto c = co_await wrong->Dial(ctx, "example.com:80");
    NIMBRA_CO_ASSERT(c.has_value());
    auto refused = co_await (*c)->Read(buf);
    NIMBRA_CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().Message(), "unexpected status code: 407");
    wrong->Close();
    (void)server.listener->Close();
  });
}

// What a client or a prober is answered: credentials first, then method and
// pseudo-hosts; the client's own tunnel fails with the status.
TEST(TrustTunnel, ServiceRefusals) {
  task::RunSyncVoid([]() -> Task<void> {
    auto seen = std::make_shared<Seen>();
    auto [a, b] = co_await TcpPair();
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, Serve(b, NewService(seen)), "trusttunnel test server");
    // A bare HTTP/2 session in place of the client, so the method, authority and credentials can
    // be set freely for each request.
    auto s = http2::Session::Client(a);
    NIMBRA_CO_ASSERT(s.has_value());
    // The first case is wrong in both credentials and method, and its 407 shows which is checked
    // first. The same GET with good credentials gets 405. "_check" without credentials gets 407
    // too, so the health check is not open to strangers.
    struct Case {
      const char* method;
      const char* authority;
      std::string auth;
      int status;
    } cases[] = {
        {"GET", "example.com:80", BasicAuth("alice", "guess"), 407},
        {"CONNECT", "_check", "", 407},
        {"CONNECT", "_check", BasicAuth("alice", "s3:cret"), 200},
        {"CONNECT", "_check", "BASIC " + BasicAuth("alice", "s3:cret").substr(6), 200},
        {"GET", "example.com:80", BasicAuth("alice", "s3:cret"), 405},
        {"CONNECT", "_icmp", BasicAuth("alice", "s3:cret"), 501},
    };
    for (const auto& c : cases) {
      http2::Request req;
      req.method = c.method;
      req.authority = c.authority;
      // An empty value leaves the header out altogether, which tests missing credentials apart
      // from wrong ones.
      if (!c.auth.empty()) req.headers.push_back({"proxy-authorization", c.auth});
      req.body = false;
      auto st = (*s)->Open(req);
      NIMBRA_CO_ASSERT(st.has_value());
      auto head = co_await (*st)->WaitResponse();
      NIMBRA_CO_ASSERT(head.has_value());
      EXPECT_EQ(head->status, c.status) << c.method << " " << c.authority << " " << c.auth;
      std::byte sink[16];
      // The read must fail at once with the end of the stream. It would hang if the server had
      // sent the head but left its side open.
      auto body = co_await (*st)->Read(sink);
      EXPECT_FALSE(body.has_value()) << "a refusal carries no body";
      (void)(*st)->Close();
    }
    // Neither the refusals nor the successful health checks reached a handler.
    EXPECT_TRUE(seen->targets.empty());

    // A "_udp2" stream whose first frame is too short is answered, then ended.
    http2::Request udp;
    udp.method = "CONNECT";
    udp.authority = std::string(kUDPHost);
    udp.headers = {{"proxy-authorization", BasicAuth("alice", "s3:cret")}};
    auto st = (*s)->Open(udp);
    NIMBRA_CO_ASSERT(st.has_value());
    // 41 zero bytes are a whole client header with an empty name, so the server is not left
    // waiting for more and the length alone is at fault.
    std::string bad(41, '\0');
    bad[3] = 10;  // L = 10 < 37
    auto bw = co_await (*st)->Write(net::AsBytes(bad));
    NIMBRA_CO_ASSERT(bw.has_value());
    auto head = co_await (*st)->WaitResponse();
    NIMBRA_CO_ASSERT(head.has_value());
    // The 200 is sent before the first frame is read, so a bad frame cannot change the status; the
    // client learns of it only from the stream's end.
    EXPECT_EQ(head->status, 200);
    std::byte sink[16];
    auto end = co_await (*st)->Read(sink);
    EXPECT_FALSE(end.has_value());
    EXPECT_TRUE(seen->targets.empty());
    (*s)->Close();
  });
  // The same refusal seen through the client, whose callers get an error instead of a status.
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, Serve(b, NewService(std::make_shared<Seen>())), "trusttunnel test server");
    ClientOptions o;
    o.Dial = [a](task::Context) { return Ready(a); };
    o.Username = "alice";
    o.Password = "guess";
    auto client = std::make_shared<Client>(o);
    auto c = co_await client->Dial(task::Context::Background(), "example.com:80");
    NIMBRA_CO_ASSERT(c.has_value());
    std::byte buf[8];
    auto r = co_await (*c)->Read(buf);
    NIMBRA_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Message(), "unexpected status code: 407");
    // The failure lasts: a second read must not wait for data on a refused tunnel.
    auto again = co_await (*c)->Read(buf);
    EXPECT_FALSE(again.has_value());
    // The 407 ended one stream, not the session, so the health check can use the same connection.
    // Unlike Dial it waits for the answer and reports the status itself.
    auto health = co_await client->HealthCheck(task::Context::Background());
    NIMBRA_CO_ASSERT(!health.has_value());
    EXPECT_EQ(health.error().Message(), "unexpected status code: 407");
    client->Close();
  });
}

// A fresh loopback connection with the service on its far end.
Task<Result<net::ConnPtr>> DialService(std::shared_ptr<Service> svc) {
  // Makes a new pair and a new server session on each call, as the pool needs one connection per
  // client.
  auto [a, b] = co_await TcpPair();
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, Serve(b, std::move(svc)), "trusttunnel test server");
  co_return a;
}

// Keeps the tunnel in `open`, so it goes on counting against its client. A failed assertion ends
// this helper only, not the test that awaits it.
Task<void> DialInto(PoolClient& pool, std::vector<net::ConnPtr>& open) {
  auto c = co_await pool.Dial(task::Context::Background(), "example.com:80");
  NIMBRA_CO_ASSERT(c.has_value());
  open.push_back(*c);
}

// The pool's choice by open-tunnel counts with the default limits (8
// clients, 5 streams): an idle client first, then the least loaded one
// below 5, else a new client, and past 8 clients the least loaded anyway.
TEST(TrustTunnel, PoolSpreadsTunnels) {
  task::RunSyncVoid([]() -> Task<void> {
    auto svc = NewService(std::make_shared<Seen>());
    ClientOptions o;
    o.Dial = [svc](task::Context) { return DialService(svc); };
    o.Username = "alice";
    o.Password = "s3:cret";
    PoolClient pool(o);
    std::vector<net::ConnPtr> open;
    // The first client is idle and takes tunnel 1, then 2 to 5 while it is below the limit. Tunnel
    // 6 finds it full and opens a second client, and tunnel 11 a third.
    for (int i = 0; i < 12; ++i) co_await DialInto(pool, open);
    EXPECT_EQ(pool.Clients(), 3u);  // 5, 5, 2
    co_await DialInto(pool, open);
    EXPECT_EQ(pool.Clients(), 3u) << "the third client had room";
    // Fills the third client from 3 to 5, so the next dial finds no room anywhere.
    for (int i = 0; i < 2; ++i) co_await DialInto(pool, open);
    co_await DialInto(pool, open);
    EXPECT_EQ(pool.Clients(), 4u) << "5, 5, 5 opens a fourth";
    // Brings the total to 116. Eight clients have room for 40, so the rest must go over the stream
    // limit instead of failing or opening a ninth client.
    for (int i = 0; i < 100; ++i) co_await DialInto(pool, open);
    EXPECT_EQ(pool.Clients(), 8u) << "never more than 8";
    // Closing tunnels frees their slots: an idle client is taken again.
    for (auto& c : open) (void)c->Close();
    EXPECT_EQ(pool.GetClient()->Count(), 0);
    (void)pool.Close();
    EXPECT_EQ(pool.Clients(), 0u);
    // The pool makes a client on demand after Close, with the options it was built from.
    co_await DialInto(pool, open);
    EXPECT_EQ(pool.Clients(), 1u) << "a closed pool starts again";
    // `open` still holds the 116 tunnels closed earlier beside the new one, so those are closed a
    // second time here.
    for (auto& c : open) (void)c->Close();
    (void)pool.Close();
  });
}

}  // namespace
}  // namespace nimbra::trusttunnel
