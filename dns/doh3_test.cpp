// DNS over HTTPS over HTTP/3: our client against a DoH server on our own
// HTTP/3 layer (and dnsdist for the TLS side of the race): HTTP/3 alone,
// the race against TLS either way, reuse, 0-RTT on a later connection, a
// connection the server ends, a large and an oversized answer and a server
// that never answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "common/http1/http1.h"
#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "dns/doh.h"
#include "dns/tls_upstream_testing.h"
#include "transport/http3/http3.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::dns::doh3_test {
namespace {

using namespace testing;

// Chosen by a test and read by Serve for each valid request, so changing it between two queries
// alters the next answer without restarting the server.
enum class Mode { Answer, Silent, Oversized, Big };

// Held through a shared_ptr by every copy of Server, by AcceptLoop and by each request handler, so
// the counters stay valid for tasks that run apart from the test body. The counters and mode are
// atomic; `accepted` is touched only under `mu`.
struct Stats {
  std::atomic<int> connections{0}, requests{0}, bad_requests{0}, early_requests{0};
  std::atomic<Mode> mode{Mode::Answer};
  std::mutex mu;
  // Keeps the server's end of each connection at hand so that CloseAll can end it from that side.
  std::vector<quic::ConnectionPtr> accepted;
};

// A DoH server on HTTP/3: GET with "dns" in unpadded base64url, id 0 and
// "accept: application/dns-message", answered with 10.1.2.3. `silent_tcp`
// also holds the same TCP port, accepting and never answering, so a TLS
// handshake there never completes.
struct Server {
  quic::ListenerPtr listener;
  uint16_t port = 0;
  // -1 means no TCP port is held, and Stop then has nothing to close.
  int tcp_fd = -1;
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port) + "/dns-query"; }

  // Ends the connections accepted so far and forgets them, while the listener goes on accepting.
  // Stats::connections is not reset, so a client that comes back raises it further.
  void CloseAll() const {
    std::lock_guard lock(stats->mu);
    for (auto& c : stats->accepted) (void)c->CloseWithError(0x100, "");
    stats->accepted.clear();
  }
  // There is no destructor doing this: Server is a plain copyable value whose copies share the
  // listener and the descriptor, so a test calls it once, at its end.
  void Stop() {
    if (listener) (void)listener->Close();
    if (tcp_fd >= 0) ::close(tcp_fd);
  }

  // Binds the listener on loopback and leaves AcceptLoop running in the background. With udp_port
  // 0 the system picks the port, which is read back from the socket for URL().
  static Task<Server> Start(bool silent_tcp, uint16_t udp_port = 0) {
    Server s;
    // TCP comes first because ListenLoopback writes the port it got into udp_port. The UDP socket
    // then binds the same number, as the client's URL has one port for both sides of the race.
    if (silent_tcp) s.tcp_fd = ListenLoopback(&udp_port);
    auto pc = co_await net::ListenUdp(net::AddrPort(asio::ip::make_address("127.0.0.1"), udp_port));
    EXPECT_TRUE(pc);
    // The caller gets a Server without a listener and with port 0; Stop copes with that.
    if (!pc) co_return s;
    quic::ServerConfig sc;
    sc.tls = quic::testing::ServerTls({"h3"});
    // Needed by NextConnectionSendsItsQueryAsEarlyData, which counts requests on connections that
    // used 0-RTT.
    sc.allow_early_data = true;
    auto l = quic::Listen(*pc, sc);
    EXPECT_TRUE(l);
    s.listener = *l;
    s.port = (*pc)->LocalAddr().ip.port;
    task::Spawn(co_await asio::this_coro::executor, AcceptLoop(s.listener, s.stats), "doh3 test server");
    co_return s;
  }

  // Counts and records a connection before starting its HTTP/3 session, so both are done before a
  // request on it can be served. Ends when Accept returns an error.
  static Task<void> AcceptLoop(quic::ListenerPtr l, std::shared_ptr<Stats> stats) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ++stats->connections;
      {
        std::lock_guard lock(stats->mu);
        stats->accepted.push_back(*c);
      }
      quic::ConnectionPtr conn = *c;
      // The lambda is no coroutine itself: it passes its captures by value to Serve, whose frame
      // then owns them for as long as the request lasts.
      http3::Session::Handler h = [stats, conn](http3::RequestStreamPtr st) { return Serve(stats, conn, st); };
      http3::Options opts;
      auto s = co_await http3::Session::Server(*c, opts, h);
      EXPECT_TRUE(s);
    }
  }

  // Checks the request, then answers as Stats::mode says. A request failing any check leaves
  // `query` empty and gets status 400, counted in bad_requests, so a test can tell a malformed
  // query from a failed exchange.
  static Task<void> Serve(std::shared_ptr<Stats> stats, quic::ConnectionPtr conn, http3::RequestStreamPtr st) {
    ++stats->requests;
    // A property of the connection, not of the request: later requests on a connection that used
    // early data count too.
    if (conn->UsedEarlyData()) ++stats->early_requests;
    const auto& req = st->GetRequest();
    auto q = std::string_view(req.path);
    auto at = q.find("?dns=");
    std::optional<msg::Msg> query;
    if (req.method == "GET" && at != std::string_view::npos &&
        http3::Find(req.headers, "accept") == "application/dns-message") {
      // 5 is the length of "?dns=". In "/dns-query?dns=AAAB" the '?' is at 10, so the message
      // starts at 15 and runs to the end of the path.
      if (auto raw = http1::Base64Decode(q.substr(at + 5), true)) {
        auto m = msg::Msg::Unpack(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
        if (m && m->Id == 0) query = *m;
      }
    }
    if (!query) {
      ++stats->bad_requests;
      http3::Response bad{400, {}};
      (void)co_await st->Respond(bad);
      co_return;
    }
    const Mode mode = stats->mode;
    // Waiting for the connection to end holds the request open with no response at all, so the
    // client's own time limit has to end the query.
    if (mode == Mode::Silent) {
      (void)co_await conn->Done();
      co_return;
    }
    http3::Response ok;
    ok.headers.push_back({"content-type", "application/dns-message"});
    (void)co_await st->Respond(ok);
    if (mode == Mode::Oversized) {
      // A DNS message has at most 65535 bytes, so 70000 exceeds what any valid answer could need.
      // Status and content type were already sent as for a good answer; only the body is wrong.
      std::string junk(70000, 'x');
      (void)co_await st->Write(net::AsBytes(junk));
      co_return;
    }
    msg::Msg r;
    r.SetReply(*query);
    const int records = mode == Mode::Big ? 1000 : 1;
    for (int i = 0; i < records; ++i)
      r.Answer.push_back(msg::RR::A(query->Question[0].Name, 60,
                                    net::IP(asio::ip::make_address_v4(0x0a010203u + static_cast<uint32_t>(i)))));
    auto packed = r.Pack();
    std::string body(packed->begin(), packed->end());
    (void)co_await st->Write(net::AsBytes(body));
  }
};

// Client options for the test servers: their certificates are accepted unchecked, and 0 turns the
// HTTP/2 PING off.
DoHOptions H3(std::vector<std::string> versions) {
  DoHOptions o;
  o.SkipCertVerify = true;
  o.H2PingAfter = std::chrono::seconds(0);
  o.HttpVersions = std::move(versions);
  return o;
}

// With "h3" as the only entry there is no TLS side to race; the other list makes the client race
// both.
const std::vector<std::string> kH3Alone{"h3"};
const std::vector<std::string> kPreferH3{"http/1.1", "h2", "h3"};

// Parameters are taken by value so that the coroutine's frame owns them across suspensions. The
// limit bounds the whole exchange, any handshake included.
Task<Result<msg::Msg>> Ask(ClientPtr c, msg::Msg q, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), limit);
  auto r = co_await c->ExchangeContext(ctx, q);
  cancel();
  co_return r;
}

TEST(DoH3, H3AloneAnswersKeepTheCallersIdOverOneConnection) {
  ASSERT_TRUE(quic::testing::TestPki().ok);
  task::RunSyncVoid([&]() -> Task<void> {
    auto s = co_await Server::Start(false);
    auto stats = std::make_shared<DialStats>();
    auto c = NewDoHClient(s.URL(), CountingDial(stats), H3(kH3Alone));
    // The server refuses a message whose id is not 0, so getting each id back shows that the
    // client sends 0 and restores the caller's id in the answer.
    for (uint16_t id : {uint16_t(1), uint16_t(0xbeef), uint16_t(7)}) {
      auto r = co_await Ask(c, Query("a.example.test.", id));
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(FirstA(*r), "10.1.2.3");
        EXPECT_EQ(r->Id, id);
      }
    }
    EXPECT_EQ(s.stats->connections, 1) << "queries share the QUIC connection";
    EXPECT_EQ(s.stats->requests, 3);
    EXPECT_EQ(s.stats->bad_requests, 0);
    EXPECT_EQ(stats->dials, 0) << "HTTP/3 alone opens no TCP connection";
    c->ResetConnection();
    s.Stop();
  });
}

TEST(DoH3, PreferH3TakesQuicWhenTheTlsHandshakeNeverCompletes) {
  ASSERT_TRUE(quic::testing::TestPki().ok);
  task::RunSyncVoid([&]() -> Task<void> {
    // The held TCP port lets the connection open but never answers the TLS handshake, so only QUIC
    // can win.
    auto s = co_await Server::Start(true);
    auto stats = std::make_shared<DialStats>();
    auto c = NewDoHClient(s.URL(), CountingDial(stats), H3(kPreferH3));
    for (int i = 0; i < 2; i++) {
      auto r = co_await Ask(c, Query("a.example.test.", 5));
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    }
    EXPECT_EQ(s.stats->connections, 1) << "the race's QUIC connection serves the queries";
    EXPECT_EQ(s.stats->requests, 2);
    c->ResetConnection();
    s.Stop();
  });
}

// The handshake race belongs to every query waiting on it: the query that
// started it giving up neither ends it nor makes the next query race (and
// dial) again. Neither handshake ever completes here: the TCP listener never
// answers, and nothing serves QUIC.
TEST(DoH3, PreferH3RaceOutlivesTheQueryThatStartedIt) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    uint16_t port = 0;
    const int silent = ListenLoopback(&port);
    auto stats = std::make_shared<DialStats>();
    auto c = NewDoHClient("https://127.0.0.1:" + std::to_string(port) + "/dns-query", CountingDial(stats),
                          H3(kPreferH3));
    auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
    task::Event first_done;
    // Captures nothing: all it uses comes in as parameters, which are copied into the coroutine's
    // frame, so the spawned task does not depend on the lambda object.
    auto first = [](ClientPtr c, task::Context ctx, task::Event done) -> Task<void> {
      auto r = co_await c->ExchangeContext(ctx, Query("a.example.test.", 1));
      EXPECT_FALSE(r);
      done.Set();
    };
    task::Spawn(ex, first(c, ctx, first_done), "first query");
    // Once the race's TCP connection is up, the first query gives up.
    for (int i = 0; i < 9000 && stats->dials == 0; i++) {
      // Polls every 10 ms, at most 9000 times, so the wait for the dial gives up after about 90
      // seconds.
      asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(stats->dials, 1);
    cancel();
    // The first query must have returned before the second starts; otherwise the second could join
    // a race that still has its starter waiting.
    co_await first_done.Wait();
    // No handshake can complete, so this query is bound to fail and a short limit suffices. What
    // counts is that the dial count stays at 1.
    auto second = co_await Ask(c, Query("a.example.test.", 2), std::chrono::milliseconds(500));
    EXPECT_FALSE(second);
    EXPECT_EQ(stats->dials, 1) << "the second query raced and dialled again";
    c->ResetConnection();
    ::close(silent);
  });
}

TEST(DoH3, PreferH3WithoutAQuicServerUsesTheRacedTlsConnection) {
  Dnsdist server;
  if (!server.Running()) GTEST_SKIP() << "dnsdist could not be started (apt-get install -y dnsdist)";
  task::RunSyncVoid([&]() -> Task<void> {
    auto stats = std::make_shared<DialStats>();
    auto c = NewDoHClient(server.URL(), CountingDial(stats), H3(kPreferH3));
    for (int i = 0; i < 3; i++) {
      auto r = co_await Ask(c, Query("a.example.test.", 9));
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(FirstA(*r), "10.1.2.3");
      }
    }
    EXPECT_EQ(stats->dials, 1) << "the TLS connection of the race is kept, not dialled again";
    c->ResetConnection();
  });
}

TEST(DoH3, ServerEndingTheConnectionCostsTheNextQueryNothing) {
  ASSERT_TRUE(quic::testing::TestPki().ok);
  task::RunSyncVoid([&]() -> Task<void> {
    auto s = co_await Server::Start(false);
    auto c = NewDoHClient(s.URL(), nullptr, H3(kH3Alone));
    auto first = co_await Ask(c, Query("a.example.test."));
    EXPECT_TRUE(first) << (first ? "" : first.error().Message());
    s.CloseAll();
    // CloseAll does not wait for the client to notice, so this query may start while the client
    // still holds the old connection. It must succeed within the one call, and the count of 2
    // shows that it went over a new connection.
    auto again = co_await Ask(c, Query("a.example.test."));
    EXPECT_TRUE(again) << (again ? "" : again.error().Message());
    EXPECT_EQ(s.stats->connections, 2);
    c->ResetConnection();
    s.Stop();
  });
}

// The ticket of one connection lets the next one carry its query as 0-RTT
// data, also after the client was replaced.
TEST(DoH3, NextConnectionSendsItsQueryAsEarlyData) {
  ASSERT_TRUE(quic::testing::TestPki().ok);
  task::RunSyncVoid([&]() -> Task<void> {
    auto s = co_await Server::Start(false);
    auto c = NewDoHClient(s.URL(), nullptr, H3(kH3Alone));
    auto first = co_await Ask(c, Query("a.example.test."));
    EXPECT_TRUE(first) << (first ? "" : first.error().Message());
    // The first connection has no ticket to resume from, so its query cannot be early data.
    EXPECT_EQ(s.stats->early_requests, 0);
    // In TLS 1.3 the ticket arrives after the handshake, so a reset may come before the client has
    // read it. Up to three reconnects are allowed, stopping at the first early request.
    for (int i = 0; i < 3 && s.stats->early_requests == 0; i++) {
      c->ResetConnection();
      auto again = co_await Ask(c, Query("a.example.test.", 3));
      EXPECT_TRUE(again) << (again ? "" : again.error().Message());
      if (again) {
        EXPECT_EQ(again->Id, 3);
      }
    }
    EXPECT_GE(s.stats->early_requests, 1) << "no query went as 0-RTT data";
    c->ResetConnection();
    s.Stop();
  });
}

TEST(DoH3, LargeAnswerComesWholeOversizedAndSilentFailThenTheClientRecovers) {
  ASSERT_TRUE(quic::testing::TestPki().ok);
  task::RunSyncVoid([&]() -> Task<void> {
    auto s = co_await Server::Start(false);
    auto c = NewDoHClient(s.URL(), nullptr, H3(kH3Alone));
    // An answer of many packets and reads (about 16 KB) comes whole.
    s.stats->mode = Mode::Big;
    auto big_ok = co_await Ask(c, Query("a.example.test."));
    EXPECT_TRUE(big_ok) << (big_ok ? "" : big_ok.error().Message());
    if (big_ok) {
      EXPECT_EQ(big_ok->Answer.size(), 1000u);
    }
    s.stats->mode = Mode::Oversized;
    auto big = co_await Ask(c, Query("a.example.test."));
    EXPECT_FALSE(big);
    if (!big) {
      // The text ties the failure to reading the body, not to unpacking the junk as a message.
      EXPECT_NE(big.error().Message().find("reading https://"), std::string::npos) << big.error().Message();
    }
    s.stats->mode = Mode::Silent;
    auto silent = co_await Ask(c, Query("a.example.test."), std::chrono::milliseconds(300));
    EXPECT_FALSE(silent);
    s.stats->mode = Mode::Answer;
    // The same client went through an oversized body and a timeout; success here shows that
    // neither left it stuck on a broken connection.
    auto ok = co_await Ask(c, Query("a.example.test."));
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().Message());
    c->ResetConnection();
    s.Stop();
  });
}

}  // namespace
}  // namespace nimbra::dns::doh3_test
