#include "common/http2/http2.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::http2 {
namespace {

using net::testing::ReadText;
using net::testing::TcpPair;

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// Reads until end of stream; the error text appended when it broke.
Task<std::string> ReadAll(net::Conn& c) {
  std::string out;
  std::array<std::byte, 8192> buf;
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) {
      if (!r.error().Is(ErrEOF)) out += "|error: " + r.error().Message();
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

// The echo server: answers 200 with "x-path" and the request body back.
Task<void> Echo(StreamPtr st) {
  Response r;
  r.headers.push_back({"x-path", st->GetRequest().path});
  r.headers.push_back({"x-method", st->GetRequest().method});
  if (!st->Respond(r)) co_return;
  std::array<std::byte, 5000> buf;
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) break;
    auto w = co_await st->Write(net::ConstBytes(buf.data(), *n));
    if (!w) co_return;
  }
}

// The address lives in the coroutine's frame (DialTcp takes a reference).
Task<Result<net::ConnPtr>> DialLoopback(uint16_t port) {
  net::AddrPort to(asio::ip::make_address("127.0.0.1"), port);
  co_return co_await net::DialTcp(to);
}

struct Pair {
  SessionPtr client, server;
};

Task<Pair> Sessions(Session::Handler h, Options so = {}, Options co = {}) {
  auto [a, b] = co_await TcpPair();
  auto s = Session::Server(b, std::move(h), so);
  auto c = Session::Client(a, co);
  co_return Pair{*c, *s};
}

// Many streams at once, each larger than its window both ways: flow
// control moves them all, and every stream gets back exactly its bytes.
TEST(Http2, ConcurrentEchoStreams) {
  task::RunSyncVoid([]() -> Task<void> {
    Options small;
    small.stream_window = 16 * 1024;
    small.conn_window = 64 * 1024;
    auto p = co_await Sessions(Echo, small, small);
    constexpr int kStreams = 24;
    struct Out {
      std::string got;
      task::Event done;
    };
    std::vector<std::shared_ptr<Out>> outs;
    for (int i = 0; i < kStreams; ++i) {
      Request req;
      req.method = "POST";
      req.authority = "example.com";
      req.path = "/s/" + std::to_string(i);
      auto st = p.client->Open(req);
      NIMBRA_CO_ASSERT(st.has_value());
      auto out = std::make_shared<Out>();
      outs.push_back(out);
      auto run = [](StreamPtr st, int i, std::shared_ptr<Out> out) -> Task<void> {
        auto body = Pattern(100000 + i * 997, i);
        auto writer = [](StreamPtr st, std::string body) -> Task<void> {
          auto w = co_await st->Write(net::AsBytes(body));
          EXPECT_TRUE(w.has_value());
          (void)st->CloseWrite();
        };
        task::Spawn(st->GetExecutor(), writer(st, body), "writer");
        auto head = co_await st->WaitResponse();
        if (!head || head->status != 200 || Find(head->headers, "x-path") != "/s/" + std::to_string(i)) {
          out->got = "bad head";
        } else {
          out->got = co_await ReadAll(*st);
          if (out->got != body) out->got = "mismatch " + std::to_string(out->got.size());
          else out->got = "ok";
        }
        out->done.Set();
      };
      task::Spawn(p.client->GetExecutor(), run(*st, i, out), "stream");
    }
    for (auto& o : outs) {
      co_await o->done.Wait();
      EXPECT_EQ(o->got, "ok");
    }
    p.client->Close();
  });
}

// A request without a body, status and fields of the answer, and a
// response that ends with its head.
TEST(Http2, HeadsAndEmptyBodies) {
  task::RunSyncVoid([]() -> Task<void> {
    auto handler = [](StreamPtr st) -> Task<void> {
      const auto& q = st->GetRequest();
      Response r;
      r.status = q.path == "/missing" ? 404 : 200;
      r.headers.push_back({"X-Got", std::string(q.method) + " " + q.authority + " " +
                                        std::string(Find(q.headers, "user-agent"))});
      (void)st->Respond(r, q.path != "/empty");
      if (q.path != "/empty") (void)co_await st->Write(net::AsBytes(std::string("body of ") + q.path));
    };
    auto p = co_await Sessions(handler);
    struct Case {
      std::string path;
      int status;
      std::string body;
    } cases[] = {{"/missing", 404, "body of /missing"}, {"/empty", 200, ""}, {"/a", 200, "body of /a"}};
    for (const auto& c : cases) {
      Request req;
      req.authority = "h.example";
      req.path = c.path;
      req.body = false;
      req.headers.push_back({"User-Agent", "t/1"});
      auto st = p.client->Open(req);
      NIMBRA_CO_ASSERT(st.has_value());
      auto head = co_await (*st)->WaitResponse();
      NIMBRA_CO_ASSERT(head.has_value());
      EXPECT_EQ(head->status, c.status) << c.path;
      EXPECT_EQ(Find(head->headers, "x-got"), "GET h.example t/1");
      auto body = co_await ReadAll(**st);
      EXPECT_EQ(body, c.body) << c.path;
    }
    p.client->Close();
  });
}

struct Seen {
  std::string text;
  task::Event done;
};

Task<void> EndsHandler(std::shared_ptr<Seen> seen, StreamPtr st) {
  (void)st->Respond({});
  if (st->GetRequest().path == "/reset") {
    seen->text = co_await ReadAll(*st);
    seen->done.Set();
    co_return;
  }
  if (st->GetRequest().path == "/short") {
    (void)co_await st->Write(net::AsBytes(std::string("bye")));
    co_return;  // the session ends the stream
  }
  // /hang: answers nothing more until the client goes.
  (void)co_await ReadAll(*st);
}

// Ends: a client that closes mid-body ends the server's reader cleanly; a handler
// that returns ends the client's body cleanly; Close of the session fails
// the streams still open; a passed read deadline times a read out.
TEST(Http2, EndsAndResets) {
  task::RunSyncVoid([]() -> Task<void> {
    auto seen = std::make_shared<Seen>();
    auto handler = [seen](StreamPtr st) { return EndsHandler(seen, std::move(st)); };
    auto p = co_await Sessions(handler);
    Request req;
    req.method = "POST";
    req.authority = "x";

    req.path = "/reset";
    auto a = p.client->Open(req);
    NIMBRA_CO_ASSERT(a.has_value());
    (void)co_await (*a)->Write(net::AsBytes(std::string("part")));
    (void)co_await (*a)->WaitResponse();
    (void)(*a)->Close();
    co_await seen->done.Wait();
    EXPECT_EQ(seen->text, "part");

    req.path = "/short";
    auto b = p.client->Open(req);
    NIMBRA_CO_ASSERT(b.has_value());
    auto bye = co_await ReadText(**b, 3);
    EXPECT_EQ(bye, "bye");
    auto rest = co_await ReadAll(**b);
    EXPECT_EQ(rest, "");

    req.path = "/hang";
    auto c = p.client->Open(req);
    NIMBRA_CO_ASSERT(c.has_value());
    (void)co_await (*c)->WaitResponse();
    (void)(*c)->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
    auto r = co_await ReadAll(**c);
    EXPECT_EQ(r, "|error: i/o timeout");
    (void)(*c)->SetReadDeadline(net::kNoDeadline);
    auto d = p.client->Open(req);
    NIMBRA_CO_ASSERT(d.has_value());
    (void)co_await (*d)->WaitResponse();
    p.client->Close();
    auto dead = co_await ReadAll(**d);
    EXPECT_EQ(dead, "|error: http2: connection closed");
    EXPECT_FALSE(p.client->Open(req).has_value());
    co_await p.server->Done();
  });
}

// A head larger than the bound resets that stream only; the connection
// serves the next request.
TEST(Http2, OversizedHeadResetsTheStream) {
  task::RunSyncVoid([]() -> Task<void> {
    Options so;
    so.max_header_bytes = 4096;
    auto p = co_await Sessions(Echo, so);
    Request req;
    req.authority = "x";
    req.body = false;
    req.headers.push_back({"x-big", std::string(8000, 'a')});
    auto a = p.client->Open(req);
    NIMBRA_CO_ASSERT(a.has_value());
    auto h = co_await (*a)->WaitResponse();
    EXPECT_FALSE(h.has_value());
    req.headers.clear();
    auto b = p.client->Open(req);
    NIMBRA_CO_ASSERT(b.has_value());
    auto hb = co_await (*b)->WaitResponse();
    NIMBRA_CO_ASSERT(hb.has_value());
    EXPECT_EQ(hb->status, 200);
    p.client->Close();
  });
}

// The transport reuses one connection while it takes streams and dials
// another when the server's stream limit is reached.
TEST(Http2, TransportGrowsAtTheStreamLimit) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acc.local_endpoint().port();
    auto accept = [](asio::ip::tcp::acceptor& acc) -> Task<void> {
      for (;;) {
        auto [ec, s] = co_await acc.async_accept(use_nothrow);
        if (ec) co_return;
        Options so;
        so.max_concurrent_streams = 2;
        (void)Session::Server(net::NewTcpConn(std::move(s)), Echo, so);
      }
    };
    task::Spawn(ex, accept(acc), "accept");
    int dials = 0;
    auto t = std::make_shared<Transport>([port, &dials](task::Context) {
      ++dials;
      return DialLoopback(port);
    });
    Request req;
    req.method = "POST";
    req.authority = "x";
    std::vector<StreamPtr> open;
    for (int i = 0; i < 3; ++i) {
      auto st = co_await t->Open(task::Context::Background(), req);
      NIMBRA_CO_ASSERT(st.has_value());
      (void)co_await (*st)->WaitResponse();  // the server's SETTINGS are in
      open.push_back(*st);
    }
    EXPECT_EQ(dials, 2);
    EXPECT_EQ(t->Sessions(), 2u);
    for (auto& s : open) (void)s->Close();
    open.clear();
    t->Close();
    acc.close();
  });
}

}  // namespace
}  // namespace nimbra::http2

namespace nimbra::http2 {
namespace {

Task<void> Hold(StreamPtr st) {
  (void)st->Respond({});
  std::array<std::byte, 64> buf;
  while (co_await st->Read(buf)) {
  }
}

// A server session with no stream closes once idle; one serving a stream
// does not. A client whose pings go unanswered gives up.
TEST(Http2, IdleServerAndUnansweredPings) {
  task::RunSyncVoid([]() -> Task<void> {
    Options so;
    so.idle_timeout = std::chrono::seconds(1);
    auto busy = co_await Sessions(Hold, so);
    auto idle = co_await Sessions(Hold, so);
    Request req;
    req.method = "POST";
    req.authority = "x";
    auto st = busy.client->Open(req);
    NIMBRA_CO_ASSERT(st.has_value());
    auto head = co_await (*st)->WaitResponse();
    NIMBRA_CO_ASSERT(head.has_value());
    co_await idle.server->Done();
    co_await idle.client->Done();
    EXPECT_FALSE(busy.server->Closed());
    busy.client->Close();

    // A peer that reads and never answers.
    auto [a, b] = co_await TcpPair();
    auto sink = [](net::ConnPtr c) -> Task<void> {
      std::array<std::byte, 4096> buf;
      while (co_await c->Read(buf)) {
      }
    };
    task::Spawn(b->GetExecutor(), sink(b), "sink");
    Options co;
    co.ping_interval = std::chrono::seconds(1);
    co.ping_timeout = std::chrono::seconds(1);
    auto c = Session::Client(a, co);
    NIMBRA_CO_ASSERT(c.has_value());
    auto pending = (*c)->Open(req);
    NIMBRA_CO_ASSERT(pending.has_value());
    co_await (*c)->Done();
    auto r = co_await (*pending)->WaitResponse();
    NIMBRA_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Message(), "http2: ping timeout");
    (void)b->Close();
  });
}

}  // namespace
}  // namespace nimbra::http2
