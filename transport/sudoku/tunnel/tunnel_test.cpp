/*
 * Drives the tunnel from its pure helpers up to whole sessions, all on loopback sockets or
 * in-memory pipes. The round-trip tests put a real client and server together: the loopback
 * listener gives each accepted connection to the server, and a connection classified as a tunnel
 * goes on to an echo routine. The server tests skip the client and write raw request heads, so
 * status lines, size bounds and the replay of passed-on bytes can be checked exactly. Where idle
 * limits matter, the server gets a clock that moves only when the test sets it, and the reaper is
 * called by hand after each step. Coroutines spawned beside a test take what they need as
 * parameters and signal back through events.
 */
#include "transport/sudoku/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/http1/http1.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/sudoku/crypto/record.h"
#include "transport/sudoku/sudoku.h"

namespace nimbra::sudoku::tunnel {
namespace {

using net::testing::Sleep;

// Steady time is a base fixed at construction plus an offset, so it stands still until a test
// stores a new offset. The fields are atomic because the server may read them while a test changes
// them.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return base_ + offset.load(); }
  int64_t UnixSeconds() const override { return unix.load(); }
  std::atomic<std::chrono::milliseconds> offset{std::chrono::milliseconds(0)};
  // Wall time does not follow the offset. Moving the steady clock by 220 s therefore ages sessions
  // but leaves request tokens, signed and checked against this value, inside their 60 s window.
  std::atomic<int64_t> unix{1700000000};

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
};

TEST(TunnelAuth, TokenWindowCarriersAndBinding) {
  auto a = Auth::New("  seed  ");
  ASSERT_TRUE(a);
  // One fixed time serves for signing and checking, which makes the edges of the default 60 s
  // window exact: t + 60 and t - 60 pass, t + 61 fails.
  const int64_t t = 1700000000;
  const auto tok = a->Token("stream", "GET", "/session", t);
  // 8 bytes of time and 16 of signature are 24 bytes, and base64 turns every 3 bytes into 4
  // characters: 24 / 3 * 4 = 32, with no padding needed.
  EXPECT_EQ(tok.size(), 32u);
  // Most rows change one input against the same token, so a failing row names the binding that
  // broke. The 31-character row decodes to 23 bytes at most, one short of a token.
  struct Case {
    std::string value, mode, method, path;
    int64_t now;
    bool ok;
  } cases[] = {
      {tok, "stream", "GET", "/session", t + 60, true},
      {tok, "stream", "GET", "/session", t - 60, true},
      {tok, "stream", "GET", "/session", t + 61, false},
      {"bearer " + tok, "stream", "GET", "/session", t, true},
      {"Bearer    ", "stream", "GET", "/session", t, false},
      {tok, "poll", "GET", "/session", t, false},
      {tok, "stream", "POST", "/session", t, false},
      {tok, "stream", "GET", "/stream", t, false},
      {"", "stream", "GET", "/session", t, false},
      {tok.substr(0, 31), "stream", "GET", "/session", t, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(a->Verify(c.value, c.mode, c.method, c.path, c.now), c.ok) << c.value << " " << c.mode << c.now;
  // Method case and an empty method.
  EXPECT_TRUE(a->Verify(a->Token("poll", "get", "/x", t), "poll", "GET", "/x", t));
  // An empty method must sign the same as GET.
  EXPECT_TRUE(a->Verify(a->Token("poll", "", "/x", t), "poll", "GET", "/x", t));
  // 23 and 25 bytes.
  std::array<std::byte, 25> raw{};
  // 23 bytes encode to 31 characters and 25 bytes to 34, one byte either side of the 24 a token
  // has. The zeroed time stamp agrees with a current time of 0, so the time window is not what
  // refuses them.
  EXPECT_FALSE(a->Verify(http1::Base64Encode(std::span(raw).first(23), true, false), "s", "GET", "/", 0));
  EXPECT_FALSE(a->Verify(http1::Base64Encode(raw, true, false), "s", "GET", "/", 0));
  // Another seed signs differently; a blank one means no checking at all.
  EXPECT_FALSE(Auth::New("other")->Verify(tok, "stream", "GET", "/session", t));
  // A blank seed yields a null pointer, and VerifyValue accepts every value for a null Auth.
  // Calling Verify through that pointer would not be valid, so callers go through VerifyValue.
  EXPECT_EQ(Auth::New("   "), nullptr);
  EXPECT_TRUE(VerifyValue(nullptr, "anything", "stream", "GET", "/", 0));
  // An extreme time stamp is refused, not overflowed into the window.
  EXPECT_FALSE(a->Verify(a->Token("s", "GET", "/", INT64_MIN), "s", "GET", "/", INT64_MAX));
}

TEST(TunnelAuth, AuthorizeAnswers) {
  // "AQID" is base64 for the bytes 1, 2, 3. The token keeps '-' and '_', which belong to the
  // URL-safe alphabet.
  auto r = ParseAuthorizeResponse("token=abc-_9\ned=AQID\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->token, "abc-_9");
  EXPECT_EQ(r->early, (Bytes{1, 2, 3}));
  // The token stops at the first character outside that alphabet, so "tok.rest" gives "tok". A
  // missing "ed=" line is no error and leaves the early payload empty.
  r = ParseAuthorizeResponse("  token=tok.rest");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "tok");
  EXPECT_TRUE(r->early.empty());
  // An absent field and a field with no value are told apart by their messages.
  EXPECT_EQ(ParseAuthorizeResponse("nothing").error().Message(), "missing token");
  EXPECT_EQ(ParseAuthorizeResponse("token=\n").error().Message(), "empty token");
  EXPECT_TRUE(ParseAuthorizeResponse("token=a\ned=!!").error().Message().starts_with(
      "decode early authorize payload failed"));
  // Blanks are dropped around the line and again around the value, so an indented field is still
  // found.
  EXPECT_EQ(FindAuthorizeField("x\n  ed= v \n", "ed="), "v");
}

TEST(TunnelPaths, RootsTargetsAndModes) {
  // Blanks and outer slashes of the root do not count: " /edge/ " and "edge" name the same root.
  EXPECT_EQ(StripPathRoot(" /edge/ ", "/edge/stream"), "/stream");
  // The root alone has no "/" after it, so nothing remains to match a tunnel path and the result
  // is none, not an empty string.
  EXPECT_EQ(StripPathRoot("edge", "/edge"), std::nullopt);
  EXPECT_EQ(StripPathRoot("edge", "/other/stream"), std::nullopt);
  EXPECT_EQ(StripPathRoot("", "/any"), "/any");
  EXPECT_EQ(StripPathRoot("a/b", "/any"), "/any");  // an inner slash disables the root
  EXPECT_EQ(NormalizeMode(" PoLL "), "poll");
  EXPECT_EQ(NormalizeMode(""), "legacy");
  EXPECT_EQ(NormalizeMode("other"), "legacy");
  // Tunnel paths match exactly; a trailing slash makes a different path.
  EXPECT_TRUE(IsTunnelPath("/v2/events"));
  EXPECT_FALSE(IsTunnelPath("/v2/events/"));
  auto t = NormalizeTarget("192.0.2.1:443", true, "");
  ASSERT_TRUE(t);
  // The Host header leaves out the port when it is the scheme's default, here 443 under TLS and
  // below 80 without it; 8080 stays.
  EXPECT_EQ(t->header_host, "192.0.2.1");
  EXPECT_EQ(t->server_name, "192.0.2.1");
  t = NormalizeTarget("192.0.2.1:443", true, "cdn.example");
  // The override replaces the host in the URL, the Host header and the TLS server name, while the
  // port still comes from the server address.
  EXPECT_EQ(t->url_host, "cdn.example:443");
  EXPECT_EQ(t->header_host, "cdn.example");
  EXPECT_EQ(t->server_name, "cdn.example");
  t = NormalizeTarget("127.0.0.1:8080", false, "");
  EXPECT_EQ(t->header_host, "127.0.0.1:8080");
  t = NormalizeTarget("[::1]:80", false, "");
  // An IPv6 literal keeps its brackets in the Host header even when the port is dropped.
  EXPECT_EQ(t->header_host, "[::1]");
  EXPECT_FALSE(NormalizeTarget("nohost", false, ""));
  auto p = SplitTarget("/edge%2Fx/stream?token=a");
  ASSERT_TRUE(p);
  // The path comes back decoded, so "%2F" has become a real slash before any root is stripped; the
  // query stays raw.
  EXPECT_EQ(p->first, "/edge/x/stream");
  EXPECT_EQ(p->second, "token=a");
  EXPECT_FALSE(SplitTarget("/bad%zz"));
  EXPECT_FALSE(SplitTarget("http://host/x"));
}

TEST(HalfPipe, WritesCompleteAfterReadsAndSidesCloseApart) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = NewHalfPipe(ex, ex);
    std::string got;
    task::Event written;
    // The coroutine gets its data as parameters, which are copied into its frame. Captures would
    // live in the temporary lambda object, gone by the time the coroutine resumes.
    task::Spawn(ex, [](std::shared_ptr<HalfPipeEnd> a, task::Event written) -> Task<void> {
      std::string data(100, 'x');
      auto w = co_await a->Write(net::AsBytes(data));
      EXPECT_TRUE(w && *w == 100);
      written.Set();
    }(a, written));
    std::vector<size_t> sizes;
    std::array<std::byte, 30> buf{};
    while (!written.IsSet()) {
      auto r = co_await b->Read(buf);
      NIMBRA_CO_ASSERT(r);
      sizes.push_back(*r);
      // The pause lets the writer resume and set its event after the fourth read. Without it the
      // loop could start a fifth read, which nothing would ever answer because the writer has not
      // closed its side yet.
      co_await Sleep(std::chrono::milliseconds(1));
    }
    // 100 bytes against a 30-byte buffer: three full reads, then the 10 left over.
    EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 30, 10}));
    // One side's end of stream leaves the other direction open.
    (void)a->CloseWrite();
    auto r = co_await b->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF));
    // The write runs beside the test because it returns only once the other end has read it;
    // awaiting it here would never reach the read below.
    task::Spawn(ex, [](std::shared_ptr<HalfPipeEnd> b) -> Task<void> {
      (void)co_await b->Write(net::AsBytes(std::string_view("back")));
    }(b));
    r = co_await a->Read(buf);
    EXPECT_TRUE(r && *r == 4);
    // A closed reading side fails the other end's writes.
    (void)a->CloseRead();
    // This write can be awaited directly: with the peer's reading side closed it must fail at once
    // and not wait for a reader.
    auto w = co_await b->Write(net::AsBytes(std::string_view("lost")));
    EXPECT_TRUE(!w && w.error().Is(ErrClosedPipe));
    // A deadline ends a waiting read.
    auto [c, d] = NewHalfPipe(ex, ex);
    (void)c->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(1));
    // Nothing writes to the other end, so only the 1 ms deadline can end this read.
    r = co_await c->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrTimeout));
  });
}

// A loopback listener whose connections go to the tunnel server; tunnel
// streams are handed to `serve`.
struct Loop : std::enable_shared_from_this<Loop> {
  ServerPtr server;
  uint16_t port = 0;
  // Takes over the tunnel stream and has to close it. While unset, a tunnel result is recorded and
  // closed like any other outcome.
  std::function<Task<void>(net::ConnPtr)> serve;
  std::vector<HandleResult> results;
  std::shared_ptr<asio::ip::tcp::acceptor> acc;

  // Binds to port 0 and reads back the port the system chose. It must run before Dial(), which
  // copies the port, and the Loop must be owned by a shared_ptr for shared_from_this to work.
  Task<void> Start() {
    auto ex = co_await asio::this_coro::executor;
    acc = std::make_shared<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
    port = acc->local_endpoint().port();
    task::Spawn(ex, Accept(shared_from_this()));
  }
  // Static with a shared self, so the Loop outlives a caller that drops it while an accept is
  // pending. Closing the acceptor fails that accept and ends the coroutine.
  static Task<void> Accept(std::shared_ptr<Loop> self) {
    auto acc = self->acc;
    for (;;) {
      auto [ec, s] = co_await acc->async_accept(use_nothrow);
      if (ec) co_return;
      // Each connection runs in its own coroutine: one that stays open, such as a long pull, must
      // not keep the session's other requests from being accepted.
      task::Spawn(acc->get_executor(), One(self, net::NewTcpConn(std::move(s))));
    }
  }
  static Task<void> One(std::shared_ptr<Loop> self, net::ConnPtr c) {
    auto r = co_await self->server->HandleConn(c);
    if (r.outcome == Outcome::kTunnel && self->serve) {
      co_await self->serve(r.conn);
      co_return;
    }
    self->results.push_back(r);
    if (r.conn) (void)r.conn->Close();
  }
  // Captures the port by value and not the Loop, so a client may keep the function without tying
  // it to the Loop's lifetime.
  DialFunc Dial() const {
    const auto p = port;
    return [p](task::Context) -> Task<Result<net::ConnPtr>> {
      co_return co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), p));
    };
  }
};

// Echoes until end of stream, then says so and closes.
Task<void> EchoThenBye(net::ConnPtr c) {
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto r = co_await c->Read(buf);
    // Any read error ends the echo, not just end of stream. The farewell is then still written, so
    // a client that closed only its sending side receives it, which shows that the other direction
    // stayed open.
    if (!r) break;
    if (!co_await c->Write(net::ConstBytes(buf.data(), *r))) break;
  }
  (void)co_await c->Write(net::AsBytes(std::string_view("bye")));
  (void)c->Close();
}

// Stops at the first error of any kind and returns what came before it. A timeout or reset thus
// shows only as a shorter string, so callers compare size or content.
Task<std::string> ReadAll(net::Conn& c) {
  std::string out;
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

TEST(TunnelRoundTrip, ModesCarryBothWaysAndHalfClose) {
  for (std::string mode : {"stream", "poll", "ws", "auto"}) {
    SCOPED_TRACE(mode);
    task::RunSyncVoid([mode]() -> Task<void> {
      auto lp = std::make_shared<Loop>();
      auto& loop = *lp;
      loop.server = Server::New({.mode = mode == "auto" ? "auto" : mode, .path_root = "edge", .auth_key = "k"});
      loop.serve = EchoThenBye;
      co_await loop.Start();
      auto client = Client::New(fmt::format("127.0.0.1:{}", loop.port), false, "", loop.Dial(), nullptr);
      NIMBRA_CO_ASSERT(client);
      // The root is spelled "/edge/" here and "edge" on the server; both have to reduce to the
      // same paths for the dial to succeed.
      DialOptions o{.mode = mode, .path_root = "/edge/", .auth_key = "k"};
      auto c = co_await (*client)->Dial(task::Context::Background(), o);
      NIMBRA_CO_ASSERT(c);
      // Deadlines work on a tunnel stream: a passed one ends a read that
      // has nothing to return, and clearing it lets reads wait again.
      (void)(*c)->SetReadDeadline(net::Clock::now());
      std::array<std::byte, 16> none{};
      auto early_read = co_await (*c)->Read(none);
      EXPECT_TRUE(!early_read && early_read.error().Is(ErrTimeout));
      (void)(*c)->SetReadDeadline(net::kNoDeadline);
      std::string big(300000, 'q');
      // The pattern repeats every 26 bytes, and 4096 is 14 more than a multiple of 26. Two
      // echo-sized blocks in the wrong order would therefore not compare equal.
      for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
      // The whole write is awaited before anything is read, so the tunnel has to take all 300,000
      // bytes while nobody collects the echo.
      NIMBRA_CO_ASSERT(co_await (*c)->Write(net::AsBytes(big)));
      if (mode == "ws") {
        // A WebSocket has no half-close: the echo comes back whole.
        auto got = co_await net::testing::ReadText(**c, big.size());
        EXPECT_TRUE(got == big);
      } else {
        // The client's end of stream reaches the server, whose last words
        // and own end of stream still come back.
        (void)(*c)->CloseWrite();
        // Reading to the end checks two things at once: the three bytes of "bye", sent after the
        // server saw the client's end of stream, and the server's own end of stream, without which
        // this would not return.
        auto got = co_await ReadAll(**c);
        EXPECT_EQ(got.size(), big.size() + 3);
        EXPECT_TRUE(got == big + "bye");
      }
      (void)(*c)->Close();
      loop.acc->close();
      (*client)->Close();
      loop.server->Close();
    });
  }
}

}  // namespace
}  // namespace nimbra::sudoku::tunnel

namespace nimbra::sudoku::tunnel {
namespace {

// The user is stored and the event set before the echo starts, so a client that has its echo back
// may check both without waiting. On a failed handshake the event is still set and the user stays
// empty.
Task<void> ServeHandshaken(net::ConnPtr c, ProtocolConfig cfg, task::Event served, std::shared_ptr<std::string> user) {
  auto hs = co_await ServerHandshake(c, cfg);
  if (hs) *user = hs->user_hash;
  served.Set();
  if (hs) co_await EchoThenBye(hs->conn);
}

// Server and client build their tables from differently derived seeds of one key, as the two ends
// of a real connection would.
ProtocolConfig Config(bool server, const std::string& key = "tunnel key") {
  ProtocolConfig c;
  c.Key = key;
  auto t = server ? NewServerTablesWithCustomPatterns(ServerAEADSeed(key), "prefer_entropy", "", {})
                  : NewTablesWithCustomPatterns(ClientAEADSeed(key), "prefer_entropy", "", {});
  c.Table = t->front();
  c.DisableHTTPMask = true;
  return c;
}

// The hellos ride in the opening request and its answer; the stream then
// runs under the session keys, and the server's handshake reads nothing.
TEST(TunnelEarly, HellosInTheOpeningRequest) {
  for (std::string mode : {"stream", "ws", "auto"}) {
    SCOPED_TRACE(mode);
    task::RunSyncVoid([mode]() -> Task<void> {
      auto lp = std::make_shared<Loop>();
      auto& loop = *lp;
      const auto scfg = Config(true);
      // The server derives its token key with ServerAEADSeed and the client with ClientAEADSeed.
      // Both must give the same value for this key, or the server would refuse the client's
      // requests.
      loop.server = Server::New({.mode = mode, .auth_key = ServerAEADSeed(scfg.Key), .early = NewServerEarlyHandshake(scfg)});
      task::Event served;
      auto user = std::make_shared<std::string>();
      // The lambda is no coroutine itself: it passes copies on as parameters of ServeHandshaken,
      // so its captures need not outlive the call.
      loop.serve = [served, user, scfg](net::ConnPtr c) { return ServeHandshaken(c, scfg, served, user); };
      co_await loop.Start();
      auto client = Client::New(fmt::format("127.0.0.1:{}", loop.port), false, "", loop.Dial(), nullptr);
      NIMBRA_CO_ASSERT(client);
      const auto ccfg = Config(false);
      auto early = co_await NewClientEarlyHandshake(ccfg);
      NIMBRA_CO_ASSERT(early);
      const auto request = (*early)->request;
      DialOptions o{.mode = mode, .auth_key = ClientAEADSeed(ccfg.Key), .early = *early};
      auto c = co_await (*client)->Dial(task::Context::Background(), o);
      if (!c) ADD_FAILURE() << c.error().Message();
      NIMBRA_CO_ASSERT(c);
      NIMBRA_CO_ASSERT(co_await (*c)->Write(net::AsBytes(std::string_view("early"))));
      EXPECT_EQ(co_await net::testing::ReadText(**c, 5), "early");
      EXPECT_TRUE(served.IsSet());
      EXPECT_EQ(user->size(), 16u);
      (void)(*c)->Close();
      // The same hello again: the replay guard refuses it.
      auto again = std::make_shared<ClientEarlyHandshake>(**early);
      // renew_early stays unset, so "auto" has no fresh hello for its second attempt, and the dial
      // must fail in that mode as well.
      DialOptions o2{.mode = mode, .auth_key = ClientAEADSeed(ccfg.Key), .early = again};
      auto c2 = co_await (*client)->Dial(task::Context::Background(), o2);
      EXPECT_FALSE(c2);
      loop.acc->close();
      (*client)->Close();
      loop.server->Close();
    });
  }
}

}  // namespace
}  // namespace nimbra::sudoku::tunnel

namespace nimbra::sudoku::tunnel {
namespace {

// Collects what is written.
class Capture final : public net::Conn {
 public:
  explicit Capture(Executor ex) : ex_(std::move(ex)) {}
  Executor GetExecutor() const override { return ex_; }
  // Only the writing side is used; a read reports end of stream at once.
  Task<Result<size_t>> Read(net::MutableBytes) override { co_return Fail(ErrEOF); }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Result<> Close() override { return Ok(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }
  std::string out;

 private:
  Executor ex_;
};

// A deadline that passes while a record is half read (the routing step
// cuts its first-byte peek short that way) must not cost the framing: the
// next read finishes the record.
TEST(SudokuRecord, ReadDeadlineMidFrameKeepsTheFraming) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The writer is given (k1, k2) and the reader (k2, k1), because one side's sending key is the
    // other side's receiving key. In the same order the reader could not open the record.
    const Bytes k1(32, 1), k2(32, 2);
    auto cap = std::make_shared<Capture>(ex);
    auto w = crypto::RecordConn::New(cap, "chacha20-poly1305", k1, k2);
    NIMBRA_CO_ASSERT(w);
    NIMBRA_CO_ASSERT(co_await (*w)->Write(net::AsBytes(std::string_view("one record"))));
    const std::string wire = cap->out;
    // Makes sure that cutting after five bytes really splits the record and leaves something for
    // the second write.
    NIMBRA_CO_ASSERT(wire.size() > 8);
    auto [a, b] = NewHalfPipe(ex, ex);
    auto r = crypto::RecordConn::New(b, "chacha20-poly1305", k2, k1);
    NIMBRA_CO_ASSERT(r);
    // The first five bytes reach the reader; once they are taken, the
    // deadline passes; the rest follows when the test says so.
    task::Event rest;
    std::shared_ptr<net::Conn> reader = *r;
    // The order relies on the unbuffered pipe: the first write returns only after the reader has
    // taken all five bytes, so the deadline that follows falls in the middle of a record.
    task::Spawn(ex, [](std::shared_ptr<HalfPipeEnd> a, std::shared_ptr<net::Conn> reader, std::string wire,
                       task::Event rest) -> Task<void> {
      (void)co_await a->Write(net::AsBytes(std::string_view(wire).substr(0, 5)));
      (void)reader->SetReadDeadline(net::Clock::now());
      // Holds the remainder back until the first read has failed and its deadline is cleared; sent
      // earlier, it could complete the record and hide the case under test.
      co_await rest.Wait();
      (void)co_await a->Write(net::AsBytes(std::string_view(wire).substr(5)));
      (void)a->CloseWrite();
    }(a, reader, wire, rest));
    std::array<std::byte, 64> buf{};
    auto first = co_await (*r)->Read(buf);
    EXPECT_TRUE(!first && first.error().Is(ErrTimeout));
    (void)(*r)->SetReadDeadline(net::kNoDeadline);
    rest.Set();
    // This succeeds only if the reader kept the first five bytes. Had they been dropped, the sixth
    // byte would be taken for the start of a record.
    auto second = co_await (*r)->Read(buf);
    NIMBRA_CO_ASSERT(second);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *second), "one record");
  });
}

}  // namespace
}  // namespace nimbra::sudoku::tunnel

namespace nimbra::sudoku::tunnel {
namespace {

// One outcome fills one string: replay for a pass-on, answer for a handled connection. For a
// tunnel both stay empty and r.conn is left open for the caller.
struct Served {
  HandleResult r;
  std::string replay;  // pass-on: what the returned connection yields
  std::string answer;  // what the client read back
};

// Sends `bytes` on a fresh loopback connection (closing its sending side
// when `eof`), lets the server classify it, and collects both sides.
Task<Served> Serve(ServerPtr s, std::string bytes, bool eof) {
  auto [client, accepted] = co_await net::testing::TcpPair();
  if (!bytes.empty()) (void)co_await client->Write(net::AsBytes(bytes));
  // Ending the sending side turns an incomplete head into a final one; otherwise the server would
  // go on waiting for the rest.
  if (eof) (void)client->CloseWrite();
  Served out;
  out.r = co_await s->HandleConn(accepted);
  if (out.r.err) (void)accepted->Close();  // the caller's part
  if (out.r.outcome == Outcome::kPassOn && out.r.conn) {
    (void)out.r.conn->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    std::array<std::byte, 65536> buf{};
    // Counts bytes and does not wait for end of stream, since the client's sending side may still
    // be open. If bytes are missing, the deadline ends the loop and the shorter replay fails the
    // comparison.
    while (out.replay.size() < bytes.size()) {
      auto n = co_await out.r.conn->Read(buf);
      if (!n) break;
      out.replay.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (void)out.r.conn->Close();
  }
  if (out.r.outcome == Outcome::kHandled) {
    (void)client->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    out.answer = co_await ReadAll(*client);
  }
  (void)client->Close();
  co_return out;
}

// Each header passed in must end with its own CRLF, because only the blank line that closes the
// head is added here.
std::string Get(std::string target, std::string headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

TEST(TunnelServer, ClassifiesAndRefuses) {
  task::RunSyncVoid([]() -> Task<void> {
    auto plain = Server::New({.mode = "stream", .auth_key = "k"});
    auto pass = Server::New({.mode = "poll", .auth_key = "k", .pass_through_on_reject = true});
    auto plain_poll = Server::New({.mode = "poll", .auth_key = "k"});
    auto auth = Auth::New("k");
    // These servers run on the system clock, so tokens signed once here serve every row as long as
    // the loop finishes within the 60 s window.
    const auto now = Clock::System()->UnixSeconds();
    // Bound to poll, GET and this path. The rows that send it without the tunnel header expect 400
    // and not 404: the token alone marks the request as a tunnel request, which is then refused
    // for another reason.
    const std::string poll_token = auth->Token("poll", "GET", "/api/report", now);
    // The rows separate two kinds of pass-on. A request that is no tunnel request is passed on
    // with rejected false; a refused tunnel request is answered with a status, or passed on with
    // rejected true when the server has pass_through_on_reject. Both must replay every byte.
    struct Case {
      const char* name;
      ServerPtr s;
      std::string bytes;
      bool eof;
      Outcome outcome;
      bool rejected;
      std::string answer_prefix;  // handled: the status line
    } cases[] = {
        {"not http", plain, "\x16\x03\x01\x02\x05hello", false, Outcome::kPassOn, false, ""},
        {"two bytes then end", plain, "GE", true, Outcome::kPassOn, false, ""},
        {"a head that never ends", plain, "GET / HTTP/1.1\r\nHost: x\r\n", true, Outcome::kPassOn, false, ""},
        {"a head line over 4 KiB", plain, "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", true,
         Outcome::kPassOn, false, ""},
        {"no tunnel header, no token", plain, Get("/session"), false, Outcome::kPassOn, false, ""},
        {"unknown tunnel kind", plain, Get("/session", "X-Sudoku-Tunnel: carrier\r\n"), false, Outcome::kHandled,
         false, "HTTP/1.1 404 Not Found"},
        {"unknown tunnel kind, fallback", pass, Get("/session", "X-Sudoku-Tunnel: carrier\r\n"), false,
         Outcome::kPassOn, true, ""},
        {"mode mismatch", plain, Get("/session", "X-Sudoku-Tunnel: poll\r\n"), false, Outcome::kHandled, false,
         "HTTP/1.1 404 Not Found"},
        {"mode mismatch, fallback", pass, Get("/session", "X-Sudoku-Tunnel: stream\r\n"), false, Outcome::kPassOn,
         true, ""},
        {"no token", plain, Get("/session", "X-Sudoku-Tunnel: stream\r\n"), false, Outcome::kHandled, false,
         "HTTP/1.1 404 Not Found"},
        {"token of another mode", plain,
         Get("/session", "X-Sudoku-Tunnel: stream\r\nAuthorization: Bearer " + poll_token + "\r\n"), false,
         Outcome::kHandled, false, "HTTP/1.1 404 Not Found"},
        {"poll token found without the header", plain_poll,
         Get("/api/report", "Authorization: Bearer " + poll_token + "\r\n"), false, Outcome::kHandled, false,
         "HTTP/1.1 400 Bad Request"},
        {"poll token found without the header, fallback", pass,
         Get("/api/report", "Authorization: Bearer " + poll_token + "\r\n"), false, Outcome::kPassOn, true, ""},
        {"a stream token without the header, poll server", pass,
         Get("/api/report", "Authorization: Bearer " + auth->Token("stream", "GET", "/api/report", now) + "\r\n"),
         false, Outcome::kPassOn, true, ""},
        {"unknown session", plain,
         Get("/stream?token=nope", "X-Sudoku-Tunnel: stream\r\nAuthorization: " +
                                       auth->Token("stream", "GET", "/stream", now) + "\r\n"),
         false, Outcome::kHandled, false, "HTTP/1.1 403 Forbidden"},
    };
    for (auto& c : cases) {
      auto got = co_await Serve(c.s, c.bytes, c.eof);
      EXPECT_EQ(got.r.outcome, c.outcome) << c.name;
      EXPECT_EQ(got.r.rejected, c.rejected) << c.name;
      if (c.outcome == Outcome::kPassOn) {
        EXPECT_TRUE(got.replay == c.bytes) << c.name << ": " << got.replay.size();
      }
      if (c.outcome == Outcome::kHandled) {
        EXPECT_TRUE(got.answer.starts_with(c.answer_prefix)) << c.name << ": " << got.answer;
      }
    }
    // A connection that sends nothing and ends: handled with the read error.
    auto none = co_await Serve(plain, "", true);
    EXPECT_EQ(none.r.outcome, Outcome::kHandled);
    EXPECT_TRUE(none.r.err.has_value());
  });
}

// A session opened by hand over raw requests: the answer's token, pushes
// and pulls, the size bounds, and the session table's limits under a clock
// the test moves.
TEST(TunnelServer, SessionsBodiesAndIdleLimit) {
  task::RunSyncVoid([]() -> Task<void> {
    auto clock = std::make_shared<ManualClock>();
    auto s = Server::New({.mode = "auto", .auth_key = "k", .session_idle = std::chrono::seconds(120),
                          .max_sessions = 2, .clock = clock});
    auto auth = Auth::New("k");
    // Leaves out the closing blank line so that a push can add its Content-Length. The token is
    // signed over the path without the query.
    auto head = [&](std::string method, std::string mode, std::string path, std::string query) {
      const auto t = auth->Token(mode, method, path, clock->UnixSeconds());
      return method + " " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: " +
             mode + "\r\nAuthorization: Bearer " + t + "\r\n";
    };
    // Serve closes the client's connection before returning, yet the session lives on: the
    // returned stream is the session's end, not the socket that opened it.
    auto open = [&]() -> Task<net::ConnPtr> {
      auto got = co_await Serve(s, head("GET", "stream", "/session", "") + "\r\n", false);
      co_return got.r.outcome == Outcome::kTunnel ? got.r.conn : nullptr;
    };
    // Answers are read by a second client: open one session and read its
    // token from the wire.
    auto [client, accepted] = co_await net::testing::TcpPair();
    const auto req = head("GET", "stream", "/session", "") + "\r\n";
    (void)co_await client->Write(net::AsBytes(req));
    auto r = co_await s->HandleConn(accepted);
    NIMBRA_CO_ASSERT(r.outcome == Outcome::kTunnel);
    auto sudoku_side = r.conn;
    const auto answer = co_await ReadAll(*client);
    const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_TRUE(body.starts_with("token=")) << answer;
    // 6 characters of "token=" and 22 of session token, with no newline after them, so the rest of
    // the body can be used as the token unchanged.
    EXPECT_EQ(body.size(), 6u + 22u);
    const std::string token = body.substr(6);
    // A push reaches the Sudoku side once it has read it all.
    auto push = [&](std::string mode, std::string data) -> Task<std::string> {
      auto h = head("POST", mode, "/api/v1/upload", "token=" + token) +
               fmt::format("Content-Length: {}\r\n\r\n", data.size()) + data;
      auto got = co_await Serve(s, h, false);
      co_return got.answer.substr(0, got.answer.find("\r\n"));
    };
    // Drains the session's end for the rest of the test. The pipe has no buffer, so without a
    // reader no push with a body would be answered. The loop ends when the session is reaped.
    task::Spawn(co_await asio::this_coro::executor, [](net::ConnPtr c) -> Task<void> {
      std::array<std::byte, 65536> buf{};
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) co_return;
      }
    }(sudoku_side));
    EXPECT_EQ(co_await push("stream", "hello"), "HTTP/1.1 200 OK");
    EXPECT_EQ(co_await push("stream", std::string(1 << 20, 'x')), "HTTP/1.1 200 OK");
    // The bound is inclusive: 1,048,576 bytes are taken above, and one more is refused with 413.
    EXPECT_EQ(co_await push("stream", std::string((1 << 20) + 1, 'x')), "HTTP/1.1 413 Request Entity Too Large");
    // Blank lines in a poll body do not matter; the last line, which does not decode, is what
    // makes the answer 400. The session was opened by a stream request, and the "auto" server
    // takes poll requests as well.
    EXPECT_EQ(co_await push("poll", "aGVsbG8=\n\n  \nnot base64!\n"), "HTTP/1.1 400 Bad Request");
    // The table is bounded: a second session fits, a third is refused.
    auto second = co_await open();
    EXPECT_TRUE(second);
    // The same signed head as the first opening, sent again. It is answered 503 and not 404, so a
    // request token may be used repeatedly within its window and the full table is what refuses
    // it.
    auto third = co_await Serve(s, req, false);
    EXPECT_EQ(third.r.outcome, Outcome::kHandled);
    EXPECT_TRUE(third.answer.starts_with("HTTP/1.1 503")) << third.answer;
    EXPECT_EQ(s->Sessions(), 2u);
    // Idle sessions go after the idle limit; one with traffic stays.
    clock->offset = std::chrono::seconds(100);
    EXPECT_EQ(co_await push("stream", "still here"), "HTTP/1.1 200 OK");
    // The second session has been idle for 130 s and goes. The first was touched by the push at
    // 100 s, so it has 30 s of idleness and stays.
    clock->offset = std::chrono::seconds(130);
    s->ReapIdle();
    EXPECT_EQ(s->Sessions(), 1u);
    clock->offset = std::chrono::seconds(219);
    s->ReapIdle();
    EXPECT_EQ(s->Sessions(), 1u);
    // 220 - 100 is exactly the 120 s limit, and that already ends the session; at 219 it had one
    // second left.
    clock->offset = std::chrono::seconds(220);
    s->ReapIdle();
    EXPECT_EQ(s->Sessions(), 0u);
    // The reaped session's Sudoku side reads end of stream.
    std::array<std::byte, 16> buf{};
    NIMBRA_CO_ASSERT(second);
    // The test still holds this stream, so reaping has to close the pipe and not merely forget the
    // session, or the read would wait forever.
    auto end = co_await second->Read(buf);
    EXPECT_TRUE(!end && end.error().Is(ErrEOF));
    s->Close();
    (void)client->Close();
  });
}

}  // namespace
}  // namespace nimbra::sudoku::tunnel

namespace nimbra::sudoku::tunnel {
namespace {

// A download that keeps one pull busy for longer than the idle limit is no
// idle session: bytes moving through the pull keep it.
TEST(TunnelServer, StreamingPullKeepsItsSession) {
  task::RunSyncVoid([]() -> Task<void> {
    auto clock = std::make_shared<ManualClock>();
    // The pull's own idle limit is set far above the session's 120 s, so the session limit is the
    // one being tested.
    auto s = Server::New({.mode = "stream", .auth_key = "k", .pull_read_timeout = std::chrono::seconds(600),
                          .session_idle = std::chrono::seconds(120), .clock = clock});
    auto auth = Auth::New("k");
    auto head = [&](std::string method, std::string path, std::string query) {
      const auto t = auth->Token("stream", method, path, clock->UnixSeconds());
      return method + " " + path + (query.empty() ? "" : "?" + query) +
             " HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: stream\r\nAuthorization: Bearer " + t + "\r\n\r\n";
    };
    auto [c1, a1] = co_await net::testing::TcpPair();
    (void)co_await c1->Write(net::AsBytes(head("GET", "/session", "")));
    auto opened = co_await s->HandleConn(a1);
    NIMBRA_CO_ASSERT(opened.outcome == Outcome::kTunnel);
    const auto answer = co_await ReadAll(*c1);
    const std::string token = answer.substr(answer.find("token=") + 6);
    auto sudoku_side = opened.conn;
    // One long pull.
    auto [c2, a2] = co_await net::testing::TcpPair();
    (void)co_await c2->Write(net::AsBytes(head("GET", "/stream", "token=" + token)));
    // Serving a pull lasts as long as the pull itself, so it runs beside the test; awaiting it
    // would block before the first byte is written.
    task::Spawn(co_await asio::this_coro::executor,
                [](ServerPtr s, net::ConnPtr a) -> Task<void> { (void)co_await s->HandleConn(a); }(s, a2));
    std::array<std::byte, 4096> buf{};
    std::string seen;
    for (int minute = 1; minute <= 4; ++minute) {
      clock->offset = std::chrono::seconds(60 * minute);
      const std::string piece = fmt::format("minute {};", minute);
      NIMBRA_CO_ASSERT(co_await sudoku_side->Write(net::AsBytes(piece)));
      // Collects until the whole piece has arrived, past the response head and any framing. Only
      // then is it certain that the bytes went through the pull before the reaper looks.
      while (seen.find(piece) == std::string::npos) {
        auto n = co_await c2->Read(buf);
        NIMBRA_CO_ASSERT(n);
        seen.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      // Steps are 60 s apart, so each finds the session idle for less than 120 s. From minute 2
      // on, a session counted from its opening would already be at the limit.
      s->ReapIdle();
      EXPECT_EQ(s->Sessions(), 1u) << "minute " << minute;
    }
    // Once the bytes stop, the idle limit applies again.
    clock->offset = std::chrono::seconds(60 * 4 + 120);
    // The clock is at 360 s and the last bytes moved at 240 s, which is exactly the limit. The
    // pull is still open, so an open request without traffic does not keep a session.
    s->ReapIdle();
    EXPECT_EQ(s->Sessions(), 0u);
    s->Close();
    (void)c2->Close();
  });
}

}  // namespace
}  // namespace nimbra::sudoku::tunnel
