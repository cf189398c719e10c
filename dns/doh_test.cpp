/*
 * Runs the DNS-over-HTTPS client against two kinds of server: a dnsdist instance, whose tests are
 * skipped when it cannot start, and a small socket server on a thread of the test process. The
 * first covers connection reuse, large queries, concurrency and certificate checks; the second
 * shows the request bytes and can inject a failing status. A counting dial function shares its
 * DialStats with the test, so dials and closes tell how many connections the client used. Tests
 * that expect answers call ResetConnection before their coroutine ends, so the kept connection is
 * closed while the event loop still runs. The last test needs no server and checks how parameters
 * become options.
 */
#include "dns/doh.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/http1/http1.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "dns/tls_upstream_testing.h"

namespace nimbra::dns::doh_test {
namespace {

namespace fs = std::filesystem;
using namespace testing;

DoHOptions Insecure() {
  DoHOptions o;
  o.SkipCertVerify = true;
  // No keep-alive timer outliving a test's event loop.
  o.H2PingAfter = std::chrono::seconds(0);
  return o;
}

// Client and query are taken by value, so the coroutine frame owns them while the exchange is
// suspended. The background context adds no deadline or cancellation of its own.
Task<Result<msg::Msg>> Ask(ClientPtr c, msg::Msg q) {
  auto r = co_await c->ExchangeContext(task::Context::Background(), q);
  co_return r;
}

class DoHDnsdist : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.Running()) GTEST_SKIP() << "dnsdist could not be started (apt-get install -y dnsdist)";
    stats_ = std::make_shared<DialStats>();
  }
  Dnsdist server_;
  std::shared_ptr<DialStats> stats_;
};

TEST_F(DoHDnsdist, GetAnswersKeepTheCallersIdAndReuseOneConnection) {
  auto c = NewDoHClient(server_.URL(), CountingDial(stats_), Insecure());
  EXPECT_EQ(c->Address(), server_.URL());
  task::RunSyncVoid([&]() -> Task<void> {
    // The ids differ and none is 0, so an answer carrying a zero id or that of an earlier query
    // fails the comparison below.
    for (uint16_t id : {uint16_t(1), uint16_t(0xbeef), uint16_t(7)}) {
      auto r = co_await Ask(c, Query("a.example.test.", id));
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(FirstA(*r), "10.1.2.3");
        EXPECT_EQ(r->Id, id);
      }
    }
    // Read before the reset: three queries in sequence must have cost one dial, and the reset then
    // closes that one connection.
    EXPECT_EQ(stats_->dials, 1);
    c->ResetConnection();
    EXPECT_EQ(stats_->closes, 1);
  });
}

TEST_F(DoHDnsdist, OversizedQueryGoesAsPost) {
  auto c = NewDoHClient(server_.URL(), CountingDial(stats_), Insecure());
  // An EDNS padding option large enough that the GET target would pass the
  // POST threshold.
  auto q = Query("a.example.test.");
  q.SetEdns0(4096, false);
  // SetEdns0 has to come first, because the padding goes into the OPT record this loop looks for.
  // Base64 turns 3 bytes into 4 characters, so 4000 bytes of padding alone would add over 5300
  // characters to a GET target.
  for (auto& rr : q.Extra)
    if (auto* opt = rr.As<msg::OPTData>()) opt->Options.push_back({msg::EDNS0PADDING, msg::Bytes(4000, 0)});
  task::RunSyncVoid([&]() -> Task<void> {
    auto r = co_await Ask(c, q);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(FirstA(*r), "10.1.2.3");
    }
    c->ResetConnection();
  });
}

// Done must be reached after a failure too, otherwise the Wait in AskConcurrently would not
// return. That is why an error is recorded with ADD_FAILURE instead of leaving early.
Task<void> AskInto(ClientPtr c, std::shared_ptr<std::atomic<int>> ok, task::WaitGroup* wg) {
  auto r = co_await Ask(c, Query("a.example.test."));
  if (r) {
    (*ok)++;
  } else {
    ADD_FAILURE() << r.error().Message();
  }
  wg->Done();
}

// n queries at once; the number answered.
Task<int> AskConcurrently(ClientPtr c, int n) {
  auto ok = std::make_shared<std::atomic<int>>(0);
  task::WaitGroup wg;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; i++) {
    // Counted before the spawn, so Wait cannot see zero while a query is still to start. The tasks
    // hold a plain pointer to wg, which stays valid because this frame does not finish before Wait
    // returns.
    wg.Add();
    task::Spawn(ex, AskInto(c, ok, &wg));
  }
  co_await wg.Wait();
  co_return ok->load();
}

TEST_F(DoHDnsdist, ConcurrentQueriesOverHttp11ShareAtMostTwoConnections) {
  auto o = Insecure();
  o.HttpVersions = {"http/1.1"};
  auto c = NewDoHClient(server_.URL(), CountingDial(stats_), o);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ok = co_await AskConcurrently(c, 8);
    EXPECT_EQ(ok, 8);
    EXPECT_LE(stats_->dials, 2);
    // Checked before the reset: finishing the queries must leave the connections open for later
    // use.
    EXPECT_EQ(stats_->closes, 0);
    c->ResetConnection();
  });
}

TEST_F(DoHDnsdist, Http2MultiplexesConcurrentQueriesOnTheFirstConnection) {
  auto c = NewDoHClient(server_.URL(), CountingDial(stats_), Insecure());
  task::RunSyncVoid([&]() -> Task<void> {
    // The first query learns h2 on its connection, which the sessions keep.
    auto first = co_await Ask(c, Query("a.example.test."));
    EXPECT_TRUE(first) << (first ? "" : first.error().Message());
    auto ok = co_await AskConcurrently(c, 8);
    EXPECT_EQ(ok, 8);
    // Nine queries in total, the first one alone and then eight together, on a single dial.
    EXPECT_EQ(stats_->dials, 1);
    c->ResetConnection();
  });
}

TEST_F(DoHDnsdist, CertificateIsCheckedUnlessSkipIsExactlyTrue) {
  for (auto value : {"", "True", "1"}) {
    auto o = DoHOptionsFromParams({{"skip-cert-verify", value}}, false);
    o.H2PingAfter = std::chrono::seconds(0);
    auto c = NewDoHClient(server_.URL(), nullptr, o);
    task::RunSyncVoid([&]() -> Task<void> {
      auto r = co_await Ask(c, Query("a.example.test."));
      EXPECT_FALSE(r) << "skip-cert-verify=" << value << " accepted a self-signed certificate";
    });
  }
}

// A one-connection-at-a-time HTTP/1.1 server in the test: records every
// request head and answers with the queued status (200 with an A answer to
// the query's question by default).
class TinyServer {
 public:
  TinyServer() {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Loop(); });
  }
  // Shutting the listening socket down wakes a blocked accept(), which ends Loop. A client
  // connection that is still open would hold the thread in read() and the join with it, so tests
  // close theirs first.
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(std::string_view rest = "/dns-query") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(rest);
  }
  // Returns a copy made under the lock, since the server thread may still be appending.
  std::vector<std::string> Heads() {
    std::lock_guard l(mu_);
    return heads_;
  }
  void FailNext(int status) { fail_status_ = status; }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, size_t(n));
      }
      // The recorded head includes the blank line that ends it. Bytes after it stay in buf as the
      // start of the next request on the same connection; request bodies are not handled.
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      {
        std::lock_guard l(mu_);
        heads_.push_back(head);
      }
      std::string reply;
      // Taking the status and clearing it in one step makes a failure apply to a single request.
      int fail = fail_status_.exchange(0);
      if (fail) {
        reply = "HTTP/1.1 " + std::to_string(fail) + " Nope\r\nContent-Length: 0\r\n\r\n";
      } else {
        // For "GET /dns-query?dns=AAAB HTTP/1.1", q is 14 and sp is 23, so the value starts at 19
        // and is 23 - 14 - 5 = 4 characters long.
        auto q = head.find("?dns=");
        auto sp = head.find(' ', q);
        auto raw = http1::Base64Decode(head.substr(q + 5, sp - q - 5), true);
        std::string body;
        if (raw) {
          auto m = msg::Msg::Unpack(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
          if (m) {
            // Copying the query carries its id and question into the answer. If decoding,
            // unpacking or packing fails, body stays empty and the reply is a 200 with length 0.
            msg::Msg a = *m;
            a.Response = true;
            msg::RR rr;
            rr.Name = a.Question[0].Name;
            rr.Type = msg::TypeA;
            rr.Ttl = 60;
            rr.Data = msg::IPData{*net::ParseIP("10.9.8.7")};
            a.Answer.push_back(rr);
            auto packed = a.Pack();
            if (packed) body.assign(packed->begin(), packed->end());
          }
        }
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      if (::write(c, reply.data(), reply.size()) < 0) return;
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> fail_status_{0};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

TEST(DoHWire, GetRequestIsExactlyTheRfc8484Form) {
  TinyServer srv;
  auto q = Query("a.example.test.", 0x1234);
  auto stats = std::make_shared<DialStats>();
  // The URL's own query string is dropped.
  auto c = NewDoHClient(srv.URL("/dns-query"), CountingDial(stats));
  task::RunSyncVoid([&]() -> Task<void> {
    auto r = co_await Ask(c, q);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(r->Id, 0x1234);
      EXPECT_EQ(FirstA(*r), "10.9.8.7");
    }
    c->ResetConnection();
  });
  // The expected target is built from the same query with id 0, although the caller used 0x1234
  // and got that id back in the answer.
  auto sent = q;
  sent.Id = 0;
  auto packed = sent.Pack();
  ASSERT_TRUE(packed);
  std::string b64 = http1::Base64Encode(std::as_bytes(std::span(*packed)), true, false);
  EXPECT_EQ(b64.find('='), std::string::npos);
  // URL("") ends right after the port, so cutting the fixed prefix leaves the port number for the
  // Host header.
  auto port = srv.URL("").substr(std::string("http://127.0.0.1:").size());
  auto heads = srv.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0], "GET /dns-query?dns=" + b64 + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nAccept: application/dns-message\r\n\r\n");
  // Here the path already has a query, x=1, which must be replaced and not extended.
  EXPECT_EQ(DoHGetTarget("/q?x=1", *packed), "/q?dns=" + b64);
}

TEST(DoHWire, BadStatusFailsAndTheNextQueryBuildsANewClient) {
  TinyServer srv;
  auto stats = std::make_shared<DialStats>();
  auto c = NewDoHClient(srv.URL(), CountingDial(stats));
  task::RunSyncVoid([&]() -> Task<void> {
    auto first = co_await Ask(c, Query("a.example.test."));
    EXPECT_TRUE(first);
    // The 404 is used up by one request, so a client that silently retried would get a 200 and
    // break the EXPECT_FALSE below.
    srv.FailNext(404);
    auto r = co_await Ask(c, Query("a.example.test."));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "expected status 200, got 404 from " + srv.URL() + " (resErr:<nil>)");
    }
    auto again = co_await Ask(c, Query("a.example.test."));
    EXPECT_TRUE(again) << (again ? "" : again.error().Message());
    EXPECT_EQ(stats->dials, 2);  // the failed client's connection went with it
    EXPECT_EQ(stats->closes, 1);
    c->ResetConnection();
  });
}

// The context is cancelled before the exchange starts. Nothing needs to listen on the port,
// because the dial count must stay at 0.
TEST(DoHWire, EndedContextReturnsItsErrorWithoutDialling) {
  auto stats = std::make_shared<DialStats>();
  auto c = NewDoHClient("http://127.0.0.1:9/dns-query", CountingDial(stats));
  task::RunSyncVoid([&]() -> Task<void> {
    auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
    cancel();
    auto r = co_await c->ExchangeContext(ctx, Query("a.example.test."));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
    }
  });
  EXPECT_EQ(stats->dials, 0);
}

// Only the exact value "true" selects h3 alone, whatever the preference; "True" and "false" fall
// back to the default list, to which the preference appends h3. The vectors are compared in order,
// so the position of h3 matters too.
TEST(DoHOptions, PreferH3AddsH3AndH3TrueLeavesItAlone) {
  struct Case {
    std::map<std::string, std::string> params;
    bool prefer;
    std::vector<std::string> versions;
  };
  const std::vector<Case> cases = {
      {{}, false, {"http/1.1", "h2"}},
      {{}, true, {"http/1.1", "h2", "h3"}},
      {{{"h3", "true"}}, false, {"h3"}},
      {{{"h3", "true"}}, true, {"h3"}},
      {{{"h3", "True"}}, false, {"http/1.1", "h2"}},
      {{{"h3", "false"}}, true, {"http/1.1", "h2", "h3"}},
  };
  for (const auto& c : cases) {
    auto o = DoHOptionsFromParams(c.params, c.prefer);
    // The empty check guards begin(), which must not be dereferenced for the cases without
    // parameters.
    EXPECT_EQ(o.HttpVersions, c.versions) << (c.params.empty() ? "" : c.params.begin()->second) << " " << c.prefer;
    EXPECT_FALSE(o.SkipCertVerify);
  }
}

}  // namespace
}  // namespace nimbra::dns::doh_test
