/*
 * Exercises the split-HTTP carrier from its pure helpers up to whole tunnels over loopback
 * sockets. The first tests check range parsing, config validation, request placement, padding and
 * browser headers without any I/O. The middle ones drive the upload queue and the server's request
 * dispatch directly. The later ones start an echo server behind a real acceptor, dial it through a
 * client or a bare transport, and compare bytes, statuses and connection counts. Socket tests
 * close their acceptor and then wait briefly, so the accept loop can end before the coroutine
 * returns. The last test swaps in a fake transport that only counts closes.
 */
#include "transport/xhttp/xhttp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "common/net/handshake.h"
#include "common/net/tcp.h"
#include "common/task/spawn.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/server.h"

namespace nimbra::xhttp {
namespace {

// Failures are compared by their full message, so the wording of each error is pinned along with
// the parsed values. The fallback text matters only in the blank row; the other rows leave it
// empty.
TEST(XhttpRange, ParseAndNormalise) {
  struct Case {
    std::string text, def;
    std::optional<Range> want;
    std::string err;
  };
  // A single number stands for both ends, so " 7 " gives 7 to 7. A leading plus is read as a sign,
  // but a minus is taken as the separator: "-5" has nothing before it, which is why its error
  // quotes an empty number.
  const std::vector<Case> cases = {
      {"", "100-1000", Range{100, 1000}, ""},
      {" 7 ", "", Range{7, 7}, ""},
      {"10 - 20", "", Range{10, 20}, ""},
      {"+5", "", Range{5, 5}, ""},
      {"20-10", "", std::nullopt, "invalid range: 20-10"},
      {"1-2-3", "", std::nullopt, "invalid range: 1-2-3"},
      {"-5", "", std::nullopt, "parsing \"\": invalid syntax"},
      {"abc", "", std::nullopt, "parsing \"abc\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.text, c.def);
    // ASSERT_TRUE leaves the test at once on failure, so the dereference after it never touches an
    // error result.
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.err) << c.text;
    }
  }
  // This setting is judged by its upper end: "0" parses to 0 to 0 and is refused, while "0-5"
  // passes. The post size setting is stricter and refuses "0-100" for its zero lower end.
  Config cfg;
  cfg.ScMaxBufferedPosts = "0";
  EXPECT_EQ(cfg.GetNormalizedScMaxBufferedPosts().error().Message(),
            "invalid sc-max-buffered-posts: must be greater than zero");
  cfg.ScMaxBufferedPosts = "0-5";
  EXPECT_EQ(*cfg.GetNormalizedScMaxBufferedPosts(), (Range{0, 5}));
  // Each end of a configured range is raised to at least 64 on its own, so 10-20 becomes 64-64 and
  // 10-100 becomes 64-100. A blank text takes a default that depends on the placement, and "0"
  // with the cookie placement gives the same default as a blank.
  const std::vector<std::tuple<std::string, std::string, Range>> chunks = {
      {"10-20", "", {64, 64}},          {"10-100", "", {64, 100}},     {"100-200", "", {100, 200}},
      {"", "cookie", {2048, 3072}},     {"", "header", {3072, 4096}},  {"", "body", {1000000, 1000000}},
      {"0", "cookie", {2048, 3072}},
  };
  for (const auto& [text, placement, want] : chunks) {
    cfg.UplinkChunkSize = text;
    cfg.UplinkDataPlacement = placement;
    EXPECT_EQ(*cfg.GetNormalizedUplinkChunkSize(), want) << text << " " << placement;
  }
  // The normal form both begins and ends with a slash and doubles neither, so a session id can be
  // appended to it directly.
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{{"", "/"}, {"p", "/p/"}, {"/p", "/p/"},
                                                                            {"p/", "/p/"}, {"/p/", "/p/"}}) {
    cfg.Path = path;
    EXPECT_EQ(cfg.NormalizedPath(), want);
  }
}

// Each case changes a fresh default config, so the reported error can come only from that one
// change. Names are matched with their case, which is why "Path" is refused.
TEST(XhttpConfig, UnknownPlacementsModesAndZeroPacketsAreRefused) {
  struct Case {
    std::function<void(Config&)> set;
    std::string err;
  };
  const std::vector<Case> cases = {
      {[](Config& c) { c.SessionPlacement = "Path"; }, "invalid session-placement: Path"},
      {[](Config& c) { c.SeqPlacement = "body"; }, "invalid seq-placement: body"},
      {[](Config& c) { c.UplinkDataPlacement = "query"; }, "invalid uplink-data-placement: query"},
      {[](Config& c) {
         c.XPaddingObfsMode = true;
         c.XPaddingPlacement = "cookie";
       },
       "invalid x-padding-key: a cookie placement needs a key"},
      {[](Config& c) { c.Mode = "stream-sideways"; }, "xhttp mode stream-sideways is not implemented yet"},
      {[](Config& c) { c.ScMaxEachPostBytes = "0-100"; }, "invalid sc-max-each-post-bytes: must be greater than zero"},
      {[](Config& c) { c.ScMaxEachPostBytes = "0"; }, "invalid sc-max-each-post-bytes: must be greater than zero"},
  };
  for (const auto& c : cases) {
    Config cfg;
    c.set(cfg);
    auto r = ValidateConfig(cfg);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // The untouched defaults must pass, otherwise the rows above could fail for a reason other than
  // the field they set.
  EXPECT_TRUE(ValidateConfig(Config{}));
}

// Writing and reading must use the same config, because nothing in the request says where the
// session id and the sequence number were put. Each block applies a placement and then extracts
// with that same record.
TEST(XhttpPlacement, MetaRoundTripsAndPayloadChunks) {
  Config c;
  c.Path = "/p/";
  Request r;
  // With default placements both values go into the path, session first: "/p/" with "abc" and "7"
  // becomes "/p/abc/7". Extraction removes the base and splits the rest, so a missing part comes
  // back empty and a trailing slash after the session adds no sequence.
  r.path = c.NormalizedPath();
  ApplyMetaToRequest(c, r, "abc", "7");
  EXPECT_EQ(r.path, "/p/abc/7");
  EXPECT_EQ(ExtractMetaFromRequest(c, r, "/p/"), (std::pair<std::string, std::string>{"abc", "7"}));
  r.path = "/p/";
  EXPECT_EQ(ExtractMetaFromRequest(c, r, "/p/"), (std::pair<std::string, std::string>{"", ""}));
  r.path = "/p/abc/";
  EXPECT_EQ(ExtractMetaFromRequest(c, r, "/p/"), (std::pair<std::string, std::string>{"abc", ""}));

  // With the session in a header, only the sequence is left in the path. Extraction must then read
  // the first segment as the sequence and not as a session id: "/7" yields "7".
  Config h;
  h.SessionPlacement = "header";
  Request hr;
  hr.path = "/";
  ApplyMetaToRequest(h, hr, "abc", "7");
  EXPECT_EQ(hr.path, "/7");
  EXPECT_EQ(hr.header.Get("X-Session"), "abc");
  EXPECT_EQ(ExtractMetaFromRequest(h, hr, "/"), (std::pair<std::string, std::string>{"abc", "7"}));

  // The query already holds a pair, which must survive. Encoding sorts the keys, so x_session
  // lands before z, and the blank in "s p" travels as a plus and is decoded on the way back.
  Config q;
  q.SessionPlacement = "query";
  q.SeqPlacement = "cookie";
  Request qr;
  qr.query = "z=1";
  ApplyMetaToRequest(q, qr, "s p", "3");
  EXPECT_EQ(qr.query, "x_session=s+p&z=1");
  EXPECT_EQ(ExtractMetaFromRequest(q, qr, "/"), (std::pair<std::string, std::string>{"s p", "3"}));

  // The chunk size counts encoded characters, not payload bytes. The 100 bytes become 134
  // characters, the length of unpadded base64, and are cut into 64, 64 and 6 under numbered header
  // names. A fixed "64" rather than a range keeps the cuts predictable.
  Config p;
  p.UplinkDataPlacement = "header";
  p.UplinkDataKey = "d";
  p.UplinkChunkSize = "64";
  Request pr;
  pr.path = "/";
  ASSERT_TRUE(FillPacketRequest(p, pr, "s", "0", std::string(100, 'a')));
  EXPECT_EQ(pr.header.Get("D-0").size(), 64u);
  EXPECT_EQ(pr.header.Get("D-1").size(), 64u);
  EXPECT_EQ(pr.header.Get("D-2").size(), 6u);
  // The payload travels entirely in headers, so the request must not announce a body.
  EXPECT_FALSE(pr.has_body);
  // The server side joins the numbered pieces and decodes them; a status of 0 here goes with an
  // accepted payload, unlike the HTTP statuses used elsewhere.
  auto got = HeaderCookiePayload(p, pr);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.bytes, std::string(100, 'a'));

  http1::Header out, req;
  WriteResponseHeader(Config{}, out, "OPTIONS", req);
  EXPECT_EQ(out.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(out.Get("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(out.Get("Access-Control-Allow-Headers"), "*");
}

// Padding lengths are drawn from a range, so the request checks below test bounds and a prefix,
// not an exact string.
TEST(XhttpPadding, GenerationPlacementAndJudgement) {
  EXPECT_EQ(GeneratePadding("repeat-x", 100), std::string(100, 'X'));
  EXPECT_EQ(GeneratePadding("repeat-x", 0), "");
  // For this method the wanted length is the Huffman-encoded size, not the character count, so the
  // result is measured with HuffmanLength. A target of 100 may miss by 2 either way, and twenty
  // rounds cover differing draws.
  for (int i = 0; i < 20; i++) {
    auto t = GeneratePadding("tokenish", 100);
    auto e = static_cast<int64_t>(HuffmanLength(t));
    EXPECT_GE(e, 98);
    EXPECT_LE(e, 102);
  }
  EXPECT_GE(GenerateTokenishPaddingBase62(1).size(), 1u);
  // Both bounds are inclusive: 100 and 1000 pass, 99 and 1001 do not. An empty value is refused
  // even when the range is 0 to 0, so absent padding can't count as padding of length zero.
  Config c;
  EXPECT_FALSE(IsPaddingValid(c, std::string(99, 'X'), 100, 1000, ""));
  EXPECT_TRUE(IsPaddingValid(c, std::string(100, 'X'), 100, 1000, ""));
  EXPECT_TRUE(IsPaddingValid(c, std::string(1000, 'X'), 100, 1000, ""));
  EXPECT_FALSE(IsPaddingValid(c, std::string(1001, 'X'), 100, 1000, ""));
  EXPECT_FALSE(IsPaddingValid(c, "", 0, 0, ""));

  // The standard client form: the Referer names the URL with x_padding.
  Request r;
  // The Referer holds the URL as it stood before the session id joined the path, so it names "/p/"
  // and not "s1".
  r.host = "h.example";
  r.path = "/p/";
  ASSERT_TRUE(FillStreamRequest(c, r, "s1"));
  std::string ref(r.header.Get("Referer"));
  EXPECT_TRUE(ref.starts_with("https://h.example/p/?x_padding=X")) << ref;
  auto pad = ExtractXPaddingFromRequest(c, r, false);
  EXPECT_GE(pad.size(), 100u);
  EXPECT_LE(pad.size(), 1000u);
  // Without a Referer the request's own query is judged.
  Request q;
  q.query = "x_padding=" + std::string(150, 'X');
  EXPECT_EQ(ExtractXPaddingFromRequest(c, q, false).size(), 150u);
}

// Time and skew are passed in, which keeps the version estimates repeatable. The header checks go
// through GetRequestHeader, which reads the clock state set at start, so they look at names and
// prefixes instead of exact versions.
TEST(XhttpBrowser, VersionsAndHeaderImitation) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 12;
  // timegm reads the fields as UTC, unlike mktime, so the local time zone can't move the chosen
  // day and shift a version.
  auto day = std::chrono::system_clock::from_time_t(::timegm(&tm));
  EXPECT_EQ(ChromeVersionAt(day, 0), 152);
  EXPECT_EQ(FirefoxVersionAt(day, 0), 156);
  EXPECT_EQ(CurlVersionAt(day, 0), "8.22.0");
  EXPECT_EQ(SafariVersionAt(day, 0), "27.1");
  // A skew of 0 gives the newest version and one just under 1 the oldest still imitated. For
  // Chrome that spans 152 down to 149.
  const double top = 0.9999999;
  EXPECT_EQ(ChromeVersionAt(day, top), 149);
  EXPECT_EQ(FirefoxVersionAt(day, top), 154);
  EXPECT_EQ(CurlVersionAt(day, top), "8.20.0");
  EXPECT_EQ(SafariVersionAt(day, top), "27.0");
  // The order of the three brands and the text of the filler brand both depend on the version, so
  // two versions are needed to see them change: 152 puts Chromium first, 150 puts the filler
  // first.
  EXPECT_EQ(GetGreasedChUa(152, "chrome"),
            "\"Chromium\";v=\"152\", \"Not?A_Brand\";v=\"24\", \"Google Chrome\";v=\"152\"");
  EXPECT_EQ(GetGreasedChUa(150, "edge"),
            "\"Not;A=Brand\";v=\"8\", \"Chromium\";v=\"150\", \"Microsoft Edge\";v=\"150\"");

  // With no User-Agent configured, the full Chrome set is added.
  Config chrome;
  auto h = GetRequestHeader(chrome);
  for (auto name : {"Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "DNT", "Accept-Language", "Sec-Fetch-Mode"})
    EXPECT_FALSE(h.Get(name).empty()) << name;
  EXPECT_EQ(h.Get("Sec-CH-UA-Platform"), "\"Windows\"");
  // A User-Agent that is not a keyword is sent as written and brings no browser headers with it,
  // since they could contradict it.
  Config own;
  own.Headers = {{"User-Agent", "Firefox"}, {"Accept", "text/x"}};
  h = GetRequestHeader(own);
  EXPECT_EQ(h.Get("User-Agent"), "Firefox");
  EXPECT_TRUE(h.Get("Sec-Fetch-Mode").empty());
  // The lower-case header name is still recognised, and the keyword value is replaced by a
  // versioned string. No fetch or accept headers join it.
  Config curl;
  curl.Headers = {{"user-agent", "curl"}};
  h = GetRequestHeader(curl);
  EXPECT_TRUE(h.Get("User-Agent").starts_with("curl/8."));
  EXPECT_TRUE(h.Get("Sec-Fetch-Mode").empty());
  EXPECT_TRUE(h.Get("Accept").empty());
  // This keyword must end with the User-Agent removed, not sent as the literal word.
  Config plain;
  plain.Headers = {{"User-Agent", std::string(kPlainClientKeyword)}};
  h = GetRequestHeader(plain);
  EXPECT_TRUE(h.Get("User-Agent").empty());
  // Configured Accept and Priority values win over the imitated ones, but Accept-Language is
  // overwritten, so "de" does not survive.
  Config keep;
  keep.Headers = {{"Accept", "a/b"}, {"Priority", "u=7"}, {"Accept-Language", "de"}};
  h = GetRequestHeader(keep);
  EXPECT_EQ(h.Get("Accept"), "a/b");
  EXPECT_EQ(h.Get("Priority"), "u=7");
  EXPECT_EQ(h.Get("Accept-Language"), "en-US,en;q=0.9");
}

// The packets are taken by value, so the coroutine frame owns them while a push is suspended.
// Coroutines in these tests use EXPECT with explicit guards, because the ASSERT macros contain a
// plain return, which a coroutine may not have.
Task<void> PushAll(std::shared_ptr<UploadQueue> q, std::vector<std::pair<uint64_t, std::string>> packets) {
  for (auto& [seq, p] : packets) {
    auto r = co_await q->Push(seq, p);
    EXPECT_TRUE(r);
  }
}

TEST(XhttpUploadQueue, ReordersBoundsAndEnds) {
  task::RunSyncVoid([]() -> Task<void> {
    auto q = std::make_shared<UploadQueue>(30);
    q->MarkConnected();
    // Packets arrive as 2, 0, 1 and must be read as 0, 1, 2. A read may deliver less than
    // everything stored, so the loop counts bytes, and it stops on an error so that a broken queue
    // fails instead of spinning.
    std::vector<std::pair<uint64_t, std::string>> packets = {{2, "c"}, {0, "a"}, {1, "b"}};
    co_await PushAll(q, std::move(packets));
    std::string got;
    std::vector<std::byte> buf(8);
    while (got.size() < 3) {
      auto r = co_await q->Read(buf);
      EXPECT_TRUE(r);
      if (!r) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    EXPECT_EQ(got, "abc");
    (void)q->Close();
    // After the close the two sides get different errors: the reader sees a normal end of stream,
    // the writer a closed pipe.
    auto end = co_await q->Read(buf);
    EXPECT_TRUE(!end && end.error().Is(ErrEOF));
    std::string d = "d";
    auto late = co_await q->Push(3, d);
    EXPECT_TRUE(!late && late.error().Is(ErrClosedPipe));

    // 31 stored packets without packet 0: the reader gives up.
    auto full = std::make_shared<UploadQueue>(30);
    full->MarkConnected();
    // The pushes themselves all succeed. With a bound of 30, the 31st packet shows up as an error
    // only at the read, which can't go on without packet 0.
    for (uint64_t i = 1; i <= 31; i++) {
      std::string x = "x";
      auto pushed = co_await full->Push(i, x);
      EXPECT_TRUE(pushed);
    }
    auto r = co_await full->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrQueueTooLarge));
  });
}

// Buffered uploads are bounded in bytes: a session's beyond its bound wait
// (the packet the reader needs next is always taken), the server's beyond
// its bound are refused, and a queue gives its bytes back when it goes.
TEST(XhttpUploadQueue, BytesAreBoundedPerSessionAndInTotal) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto total = std::make_shared<std::atomic<size_t>>(0);
    // The last two arguments are the byte bounds, 10 for this session and 20 for the shared total.
    // The counter is shared by pointer so that several queues can add to it.
    auto q = std::make_shared<UploadQueue>(30, kEarlyPackets, total, 10, 20);
    q->MarkConnected();
    auto first = co_await q->Push(1, std::string(6, 'a'));
    EXPECT_TRUE(first);
    bool second = false;
    // The push has to wait, so it runs as its own task. The queue and the flag are passed as
    // parameters and not captured: the closure is a temporary, and its captures would be gone when
    // the suspended coroutine resumes.
    task::Spawn(ex, [](std::shared_ptr<UploadQueue> q, bool* done) -> Task<void> {
      auto r = co_await q->Push(2, std::string(6, 'b'));
      EXPECT_TRUE(r);
      *done = true;
    }(q, &second));
    // Each post gives other tasks on the executor a turn, so the spawned push has had the chance
    // to finish before the flag is checked.
    for (int i = 0; i < 4; i++) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(second);  // 12 bytes would pass the session's 10
    auto next = co_await q->Push(0, std::string(6, 'c'));  // the one the reader needs is taken all the same
    EXPECT_TRUE(next);
    // Packets 1 and 0 are stored, 6 bytes each. The waiting packet 2 is not counted until it is
    // taken.
    EXPECT_EQ(total->load(), 12u);
    std::string got;
    std::vector<std::byte> buf(64);
    // Three packets of 6 bytes make 18. Reading frees room for the waiting push, and the post
    // after each read lets that task resume and store its packet.
    while (got.size() < 18) {
      auto r = co_await q->Read(buf);
      if (!r) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
      co_await asio::post(ex, asio::use_awaitable);
    }
    EXPECT_EQ(got, std::string(6, 'c') + std::string(6, 'a') + std::string(6, 'b'));
    // The first queue is drained by now and has given its bytes back, so the shared total starts
    // again from 0.
    EXPECT_TRUE(second);
    // The server's bound: an out-of-order packet is refused once the total
    // would pass it.
    auto other = std::make_shared<UploadQueue>(30, kEarlyPackets, total, 100, 20);
    other->MarkConnected();
    // This session may hold 100 bytes, so only the shared bound of 20 can refuse: 9 and 9 make 18,
    // and another 9 would make 27. The refused packet adds nothing to the total.
    auto o1 = co_await other->Push(1, std::string(9, 'd'));
    EXPECT_TRUE(o1);
    auto o2 = co_await other->Push(2, std::string(9, 'e'));
    EXPECT_TRUE(o2);
    auto refused = co_await other->Push(3, std::string(9, 'f'));
    EXPECT_TRUE(!refused && refused.error().Is(ErrBufferFull));
    EXPECT_EQ(total->load(), 18u);
    // This drops the only owner, and the queue's destruction must return the 18 bytes it still
    // held. Otherwise abandoned sessions would use up the server's bound for good.
    other.reset();
    EXPECT_EQ(total->load(), 0u);
  });
}

// Inspect is checked as a pure function of config, padding range and request, so no server is
// needed.
TEST(XhttpInspect, DispatchTable) {
  Config c;
  c.Path = "/x";
  Range pad{100, 1000};
  // The padding goes into the Referer at 200 characters, within the range of 100 to 1000. Passing
  // false leaves it out.
  auto req = [](std::string method, std::string path, bool padded = true) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.host = "h";
    if (padded) r.header.Set("Referer", "https://h/x/?x_padding=" + std::string(200, 'X'));
    return r;
  };
  struct Case {
    std::string mode;
    Request r;
    Row row;
    int status;
  };
  // With a blank mode every row is open, and the parts in the path choose among them. A POST with
  // session and sequence is a packet, with a session alone a stream-up upload, with neither a
  // stream-one request. A GET needs a session and no sequence. OPTIONS is answered without
  // padding, while a POST without it gets 400. A named mode turns the other modes' shapes into
  // 404.
  const std::vector<Case> cases = {
      {"", req("GET", "/y/s"), Row::kReject, 404},
      {"", req("OPTIONS", "/x/", false), Row::kOptions, 200},
      {"", req("POST", "/x/s/1", false), Row::kReject, 400},
      {"", req("POST", "/x/s"), Row::kStreamUpUpload, 200},
      {"", req("POST", "/x/s/1"), Row::kPacketUpUpload, 200},
      {"", req("GET", "/x/s"), Row::kDownload, 200},
      {"", req("GET", "/x/s/1"), Row::kReject, 404},
      {"", req("POST", "/x/"), Row::kStreamOne, 200},
      {"stream-up", req("POST", "/x/s/1"), Row::kReject, 404},
      {"packet-up", req("POST", "/x/"), Row::kReject, 404},
  };
  for (const auto& k : cases) {
    c.Mode = k.mode;
    auto v = Inspect(c, pad, k.r);
    EXPECT_EQ(v.row, k.row) << k.r.method << " " << k.r.path << " " << k.mode;
    EXPECT_EQ(v.status, k.status) << k.r.method << " " << k.r.path << " " << k.mode;
  }
  // The host check ignores letter case and a port in the request, so "example.com:8443" matches
  // "Example.COM".
  Config host;
  host.Host = "Example.COM";
  Request r = req("POST", "/");
  r.host = "example.com:8443";
  EXPECT_EQ(Inspect(host, pad, r).row, Row::kStreamOne);
}

// A split-HTTP server on a loopback port whose tunnels echo what they read.
struct EchoServer {
  // A refused config leaves the server pointer null after recording the failure, because a
  // constructor has no result to return.
  explicit EchoServer(Config cfg) {
    auto s = Server::New(std::move(cfg), [](net::ConnPtr c) -> Task<void> { return Echo(std::move(c)); });
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    if (s) server = *s;
  }
  static Task<void> Echo(net::ConnPtr c) {
    // The connection pointer is a by-value parameter, so it lives in the coroutine frame for as
    // long as the tunnel echoes. A failed read or write ends the loop, and the close follows
    // either way.
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      auto w = co_await c->Write(net::ConstBytes(buf.data(), *r));
      if (!w) break;
    }
    (void)c->Close();
  }
  static Task<void> Accept(std::shared_ptr<asio::ip::tcp::acceptor> a, ServerPtr s,
                           std::shared_ptr<std::atomic<int>> accepted = nullptr) {
    // Closing the acceptor makes the pending accept complete with an error, which is how a test
    // stops this loop. Each connection is served in its own task, since otherwise one long tunnel
    // would block all later accepts. The counter sees TCP connections, not tunnels, which is what
    // the reuse test measures.
    for (;;) {
      auto [ec, sock] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (accepted) ++*accepted;
      task::Spawn(co_await asio::this_coro::executor, s->ServeConn(net::NewTcpConn(std::move(sock))));
    }
  }
  ServerPtr server;
};

Task<Result<net::ConnPtr>> DialLoopback(uint16_t port) {
  net::AddrPort to(*net::ParseIP("127.0.0.1"), port);
  auto c = co_await net::DialTcp(to);
  co_return c;
}

// Transports to a loopback port in the clear: HTTP/1.1 for the single ALPN
// "http/1.1", HTTP/2 with prior knowledge otherwise.
TransportMaker LoopbackMaker(uint16_t port, std::vector<std::string> alpn) {
  // Port and ALPN list are captured by value because the maker is called after this function has
  // returned, possibly many times. The wrap step hands the connection back unchanged, so no TLS is
  // involved.
  return [port, alpn] {
    DialRawFunc dial = [port](task::Context) { return DialLoopback(port); };
    WrapTLSFunc wrap = [](task::Context, net::ConnPtr c, bool) -> Task<Result<net::ConnPtr>> { co_return c; };
    return NewTransport(dial, wrap, alpn, std::chrono::seconds(0));
  };
}

// The text repeats every 26 bytes, which makes misplaced pieces visible. A second write of 7000
// bytes starts at "g", since 7000 % 26 is 6, so swapping the first two writes would change the
// result.
std::string Payload(size_t n) {
  std::string p;
  for (size_t k = 0; k < n; k++) p += static_cast<char>('a' + k % 26);
  return p;
}

// Binds to port 0 so the system picks a free port, then starts the accept loop with shared
// ownership of the acceptor, server and counter, so the loop does not depend on this object's
// life.
struct Listening {
  // Must stay declared before the port: members are initialised in declaration order, and the port
  // is read from the bound acceptor.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  Listening(const Executor& ex, ServerPtr s)
      : acceptor(std::make_shared<asio::ip::tcp::acceptor>(
            ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
        port(acceptor->local_endpoint().port()) {
    task::Spawn(ex, EchoServer::Accept(acceptor, std::move(s), accepted));
  }
};

// Gives the executor 50 ms for tasks that were woken by a close to run to their end. The expiry
// test also uses it as its polling step.
Task<void> Settle(const Executor& ex) {
  asio::steady_timer t(ex);
  t.expires_after(std::chrono::milliseconds(50));
  co_await t.async_wait(asio::use_awaitable);
}

// Returns the echoed bytes or the first error of dial, write or read, so the caller can name the
// failing variant. The whole payload is written before the first read, so the carrier has to hold
// the echo meanwhile.
Task<Result<std::string>> RoundTrip(ClientPtr client, std::string payload) {
  auto conn = co_await client->Dial(task::Context::Background());
  if (!conn) co_return Fail(conn.error());
  // Several writes, so packet-up merges them and stream modes send chunks.
  for (size_t at = 0; at < payload.size(); at += 7000) {
    // A payload of 30000 makes five writes, four of 7000 and one of 2000.
    auto w = co_await (*conn)->Write(net::AsBytes(std::string_view(payload).substr(at, 7000)));
    if (!w) co_return Fail(w.error());
  }
  std::string got;
  std::vector<std::byte> buf(16384);
  while (got.size() < payload.size()) {
    auto r = co_await (*conn)->Read(buf);
    if (!r) co_return Fail(r.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (void)(*conn)->Close();
  co_return got;
}

// Runs six settings over three ALPN lists, 18 round trips in all. Client and server are built from
// the same record, as the placements must agree on both ends.
TEST(XhttpCarrier, EveryModeCarriesBothDirectionsCoreToCore) {
  const std::vector<std::function<void(Config&)>> variants = {
      [](Config& c) { c.Mode = "packet-up"; },
      [](Config& c) { c.Mode = "stream-up"; },
      [](Config& c) { c.Mode = "stream-one"; },
      [](Config& c) {
        c.Mode = "packet-up";
        c.UplinkDataPlacement = "header";
        c.UplinkDataKey = "d";
        // At most 3000 bytes per post forces at least ten packets out of the 30000, so reassembly
        // by sequence number is really exercised. The variants with 4000 need at least eight.
        c.ScMaxEachPostBytes = "3000";
        c.SessionPlacement = "query";
        c.SeqPlacement = "header";
      },
      [](Config& c) {
        c.Mode = "packet-up";
        c.UplinkDataPlacement = "header";
        c.UplinkDataKey = "d";
        c.ScMaxEachPostBytes = "4000";
        // The sequence placement is left at its default here, so the path carries a sequence
        // number without a session id before it.
        c.SessionPlacement = "query";
      },
      [](Config& c) {
        c.Mode = "packet-up";
        c.UplinkDataPlacement = "cookie";
        c.UplinkDataKey = "k";
        c.ScMaxEachPostBytes = "4000";
        c.XPaddingObfsMode = true;
        c.XPaddingPlacement = "cookie";
        c.XPaddingKey = "pp";
        c.XPaddingMethod = "tokenish";
      },
  };
  // The first list selects HTTP/1.1; the empty one and the mixed one both lead to HTTP/2.
  const std::vector<std::vector<std::string>> alpns = {{"http/1.1"}, {}, {"h2", "http/1.1"}};
  for (const auto& alpn : alpns) {
    for (size_t i = 0; i < variants.size(); i++) {
      Config cfg;
      cfg.Path = "/tunnel";
      cfg.Host = "xhttp.test";
      variants[i](cfg);
      const std::string what = fmt::format("{} over {}", i, UsesH2(alpn) ? "h2" : "http/1.1");
      task::RunSyncVoid([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        EchoServer srv(cfg);
        Listening l(ex, srv.server);
        auto client = Client::New(cfg, LoopbackMaker(l.port, alpn), nullptr, false);
        EXPECT_TRUE(client) << (client ? "" : client.error().Message());
        if (client) {
          auto payload = Payload(30000);
          auto got = co_await RoundTrip(*client, payload);
          EXPECT_TRUE(got) << what << ": " << (got ? "" : got.error().Message());
          if (got) {
            EXPECT_EQ(*got, payload) << what;
          }
          (*client)->Close();
        }
        // Ends the accept loop, which would otherwise stay suspended in its accept.
        l.acceptor->close();
        co_await Settle(ex);
      });
    }
  }
}

// Upload and download legs on different listeners (as on different
// addresses in front of one server), and reuse: the tunnels of a leg share
// its HTTP/2 connections.
TEST(XhttpCarrier, DownloadLegAndReuseShareConnections) {
  struct Case {
    std::string mode;
    bool reuse;
    bool download;
    std::string max_connections;
  };
  const std::vector<Case> cases = {
      {"packet-up", false, true, ""}, {"stream-up", false, true, ""}, {"packet-up", true, false, ""},
      {"stream-up", true, false, ""}, {"stream-one", true, false, ""}, {"stream-up", true, true, ""},
      {"packet-up", true, false, "2"},
  };
  for (const auto& k : cases) {
    const std::string what = fmt::format("{} reuse {} download {} max-connections {}", k.mode, k.reuse, k.download,
                                         k.max_connections);
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      Config cfg;
      cfg.Path = "/tunnel";
      cfg.Host = "xhttp.test";
      cfg.Mode = k.mode;
      // The legs name different hosts; the server takes any.
      Config server_cfg = cfg;
      // Clearing the host turns the check off; with it on, the download leg's different host would
      // be refused.
      server_cfg.Host.clear();
      EchoServer srv(server_cfg);
      Listening up(ex, srv.server), down(ex, srv.server);
      // Reuse is set before the record is copied for the download leg, so the copy carries the
      // same reuse settings. The host is changed afterwards and only on the copy.
      if (k.reuse) {
        cfg.Reuse = std::make_shared<ReuseConfig>();
        cfg.Reuse->MaxConnections = k.max_connections;
      }
      TransportMaker down_maker;
      if (k.download) {
        cfg.Download = std::make_shared<Config>(cfg);
        cfg.Download->Host = "down.test";
        down_maker = LoopbackMaker(down.port, {"h2"});
      }
      auto client = Client::New(cfg, LoopbackMaker(up.port, {"h2"}), down_maker, false);
      EXPECT_TRUE(client) << what << ": " << (client ? "" : client.error().Message());
      if (!client) co_return;
      constexpr int kTunnels = 4;
      auto payload = Payload(20000);
      // One after the other on reuse, so the count does not depend on how
      // dials race; the tunnels stay open meanwhile.
      std::vector<net::ConnPtr> open;
      for (int t = 0; t < kTunnels; t++) {
        auto conn = co_await (*client)->Dial(task::Context::Background());
        EXPECT_TRUE(conn) << what << ": " << (conn ? "" : conn.error().Message());
        if (!conn) co_return;
        open.push_back(*conn);
      }
      // Each tunnel carries its own payload while the other three are still open, so data mixed up
      // between tunnels on a shared connection would show in the comparison.
      for (auto& c : open) {
        auto w = co_await c->Write(net::AsBytes(payload));
        EXPECT_TRUE(w) << what;
        std::string got;
        std::vector<std::byte> buf(16384);
        while (got.size() < payload.size()) {
          auto r = co_await c->Read(buf);
          if (!r) break;
          got.append(reinterpret_cast<const char*>(buf.data()), *r);
        }
        EXPECT_EQ(got, payload) << what;
      }
      // The counts are taken before anything is closed, while all four tunnels still hold their
      // connections.
      const int ups = *up.accepted, downs = *down.accepted;
      // Without reuse the four tunnels need four download connections, with it one. When no
      // download leg is set, the second listener must see nothing, since both directions use the
      // first.
      if (k.download) {
        EXPECT_GE(downs, 1) << what;
        EXPECT_EQ(k.reuse ? 1 : kTunnels, downs) << what;
      } else {
        EXPECT_EQ(downs, 0) << what;
      }
      if (k.reuse) {
        // A blank limit puts all four tunnels on one connection; a limit of "2" spreads them over
        // exactly two.
        EXPECT_EQ(ups, k.max_connections.empty() ? 1 : std::stoi(k.max_connections)) << what;
      } else {
        EXPECT_EQ(ups, kTunnels) << what;
      }
      for (auto& c : open) (void)c->Close();
      (*client)->Close();
      up.acceptor->close();
      down.acceptor->close();
      co_await Settle(ex);
    });
  }
}

// The answer of a stream-up upload that names its page (Referer) carries
// keep-alive padding: a run of "X" at once and then now and then.
TEST(XhttpServer, StreamUpUploadAnswerCarriesKeepAlivePadding) {
  for (bool h2 : {false, true}) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      Config cfg;
      cfg.Path = "/p";
      cfg.Mode = "stream-up";
      cfg.XPaddingBytes = "200-300";
      EchoServer srv(cfg);
      Listening l(ex, srv.server);
      // The maker is called at once, so the test holds a bare transport and can look at the
      // upload's own answer, which a client would not expose.
      auto t = LoopbackMaker(l.port, h2 ? std::vector<std::string>{"h2"} : std::vector<std::string>{"http/1.1"})();
      Request r;
      r.method = "POST";
      r.host = "x";
      // The path is set to the normalised base by hand, because filling the request adds the
      // session to whatever path is there.
      r.path = "/p/";
      r.has_body = true;
      EXPECT_TRUE(FillStreamRequest(cfg, r, "sess1"));
      auto ex2 = co_await t->Start(task::Context::Background(), r, true);
      EXPECT_TRUE(ex2) << (ex2 ? "" : ex2.error().Message());
      if (!ex2) co_return;
      // No body bytes have been sent at this point, so the answer's head must arrive while the
      // upload is still open.
      auto head = co_await (*ex2)->WaitResponse();
      EXPECT_TRUE(head);
      if (head) {
        EXPECT_EQ(head->status, 200);
      }
      std::vector<std::byte> buf(1024);
      auto n = co_await (*ex2)->Read(buf);
      EXPECT_TRUE(n) << h2;
      if (n) {
        // A read may return only part of the first run of padding, so the check is for at least
        // one byte and nothing but "X", not for a length of 200 to 300.
        EXPECT_GE(*n, 1u);
        std::string got(reinterpret_cast<const char*>(buf.data()), *n);
        EXPECT_EQ(got, std::string(got.size(), 'X')) << h2;
      }
      // The session's download and its end end the upload (and its padding).
      Request d;
      d.host = "x";
      d.path = "/p/";
      EXPECT_TRUE(FillDownloadRequest(cfg, d, "sess1"));
      auto down = co_await t->Start(task::Context::Background(), d, false);
      EXPECT_TRUE(down);
      if (down) {
        (void)co_await (*down)->WaitResponse();
        (void)(*down)->Close();
      }
      (void)(*ex2)->Close();
      t->Close();
      l.acceptor->close();
      co_await Settle(ex);
    });
  }
}

Config PacketUpAtP() {
  Config cfg;
  cfg.Path = "/p";
  cfg.Mode = "packet-up";
  return cfg;
}

// Packet uploads that each open a new session, sent from source address
// `from` on one kept-alive connection; the status of each answer.
Task<std::vector<int>> FloodSessions(uint16_t port, std::string from, std::string prefix, int count) {
  // On a failure the list comes back shorter than the requested count, so the caller's comparison
  // with a full list of 200s reports it.
  std::vector<int> statuses;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(asio::ip::tcp::v4(), ec);
  // Binding before connecting fixes the source address, which is what the server's bound per
  // client counts by. Port 0 leaves the port to the system.
  sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0), ec);
  if (ec) co_return statuses;
  auto [cec] = co_await sock.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                           asio::as_tuple(asio::use_awaitable));
  if (cec) co_return statuses;
  std::string out;
  // All requests are pipelined in one write. Each has sequence 0 and its own session name, which
  // is also its body, filled with blanks to the declared 16 bytes: "e2" plus 14 blanks. A name
  // longer than 16 characters would overrun the declared length and break the framing of the next
  // request.
  for (int i = 0; i < count; i++)
    out += fmt::format("POST /p/{}{}/0?x_padding={} HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n{:<16}",
                       prefix, i, std::string(200, 'X'), fmt::format("{}{}", prefix, i));
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return statuses;
  std::string in;
  std::array<char, 16384> buf;
  // Several answers can arrive in one read, so whole ones are taken off the buffer before reading
  // again. An answer is whole once its head, the 4 bytes of the blank line and its body are in.
  // The status starts at offset 9, just after "HTTP/1.1 ".
  while (statuses.size() < static_cast<size_t>(count)) {
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto head = in.substr(0, end);
      size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      if (in.size() >= end + 4 + length) {
        statuses.push_back(std::stoi(head.substr(9, 3)));
        in.erase(0, end + 4 + length);
        continue;
      }
    }
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    in.append(buf.data(), n);
  }
  co_return statuses;
}

// The bytes a download of `session` delivers first, or the error.
Task<Result<std::string>> DownloadFirst(RoundTripperPtr t, const Config& cfg, std::string session) {
  Request d;
  d.host = "x";
  d.path = "/p/";
  NIMBRA_CO_TRY_VOID(FillDownloadRequest(cfg, d, session));
  NIMBRA_CO_TRY(auto down, co_await t->Start(task::Context::Background(), d, false));
  NIMBRA_CO_TRY_VOID(co_await down->WaitResponse());
  std::vector<std::byte> buf(1024);
  // The result is kept while the exchange is closed, so the close happens whether the read worked
  // or not.
  auto n = co_await down->Read(buf);
  (void)down->Close();
  if (!n) co_return Fail(n.error());
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

// Unclaimed sessions are unauthenticated: past a bound the oldest of them
// gives way, so a flood from one address (every user behind a CDN) or from
// several never refuses a real client, and the newest stay whole.
TEST(XhttpServer, UnclaimedSessionFloodEvictsTheOldestAndRefusesNoOne) {
  struct Case {
    std::string what;
    std::vector<std::string> flooders;
    int each;
  };
  const std::vector<Case> cases = {
      {"one address past its bound", {"127.0.0.1"}, static_cast<int>(kMaxPendingPerClient) + 40},
      // Each within its own bound, all past the server's.
      {"five addresses past the server's bound",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
       static_cast<int>(kMaxPendingSessions / 5 + 30)},
  };
  for (const auto& k : cases) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      const Config cfg = PacketUpAtP();
      EchoServer srv(cfg);
      Listening l(ex, srv.server);
      // Every flood request must get 200, since a new session pushes out an old one and is not
      // itself refused.
      for (size_t f = 0; f < k.flooders.size(); f++) {
        auto statuses = co_await FloodSessions(l.port, k.flooders[f], fmt::format("f{}-", f), k.each);
        EXPECT_EQ(statuses, std::vector<int>(k.each, 200)) << k.what << " from " << k.flooders[f];
      }
      // One address can hold at most its own bound, and all together at most the server's, so the
      // smaller of the two limits is expected. This is checked before the download below, which
      // claims a session and would change the count.
      const size_t each = std::min(static_cast<size_t>(k.each), kMaxPendingPerClient);
      EXPECT_EQ(srv.server->PendingSessions(), std::min(kMaxPendingSessions, each * k.flooders.size())) << k.what;
      // The newest flood session kept what it was sent.
      auto t = LoopbackMaker(l.port, {"http/1.1"})();
      // The last session of the last flooder is the newest, so it must have survived the
      // evictions. Its first bytes are its own name, filled to 16 characters.
      auto newest = fmt::format("f{}-{}", k.flooders.size() - 1, k.each - 1);
      auto first = co_await DownloadFirst(t, cfg, newest);
      EXPECT_TRUE(first) << k.what << ": " << (first ? "" : first.error().Message());
      if (first) {
        EXPECT_EQ(*first, fmt::format("{:<16}", newest)) << k.what;
      }
      // A real client (from 127.0.0.1) gets its tunnel.
      auto client = Client::New(cfg, LoopbackMaker(l.port, {"http/1.1"}), nullptr, false);
      EXPECT_TRUE(client);
      if (client) {
        // In the first case this client shares its address with the flooder that has filled that
        // address's bound, so the tunnel works only if the full bound refuses nobody.
        auto payload = Payload(20000);
        auto got = co_await RoundTrip(*client, payload);
        EXPECT_TRUE(got) << k.what << ": " << (got ? "" : got.error().Message());
        if (got) {
          EXPECT_EQ(*got, payload) << k.what;
        }
        (*client)->Close();
      }
      t->Close();
      l.acceptor->close();
      co_await Settle(ex);
    });
  }
}

// A session no download claims is dropped by itself, with what it buffered.
TEST(XhttpServer, UnclaimedSessionExpires) {
  // The timeout belongs to the whole process, so it is saved here and put back at the end; left at
  // 100 ms it would affect later tests.
  const auto saved = net::HandshakeTimeout();
  net::SetHandshakeTimeout(std::chrono::milliseconds(100));
  EXPECT_EQ(PendingLife(), std::chrono::milliseconds(100));
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EchoServer srv(PacketUpAtP());
    Listening l(ex, srv.server);
    // Three sessions with 16 bytes each are opened and never downloaded, so only their expiry can
    // remove them.
    auto statuses = co_await FloodSessions(l.port, "127.0.0.1", "e", 3);
    EXPECT_EQ(statuses, std::vector<int>(3, 200));
    EXPECT_GT(srv.server->BufferedBytes(), 0u);
    // A hang guard, not a measure of the life.
    for (int i = 0; i < 1800 && srv.server->PendingSessions() > 0; i++) co_await Settle(ex);
    // The wait above is capped at 1800 turns of 50 ms, or 90 seconds. After it, the pending count,
    // the session count and the buffered bytes must all be zero, which shows that expiry frees the
    // data along with the entry.
    EXPECT_EQ(srv.server->PendingSessions(), 0u);
    EXPECT_EQ(srv.server->Sessions(), 0u);
    EXPECT_EQ(srv.server->BufferedBytes(), 0u);
    l.acceptor->close();
    co_await Settle(ex);
  });
  net::SetHandshakeTimeout(saved);
  // A pending session lives for the shorter of its own limit and the handshake timeout, which is
  // why shortening the timeout sped up the expiry.
  EXPECT_EQ(PendingLife(), std::min(kPendingLife, saved));
}

// Tests only how handles are given out and transports retired. The fake's Start fails, so no
// request is ever made, and two counters tell how many transports were made and closed.
TEST(XhttpReuse, LimitsPickAndRetireTransports) {
  struct Counting final : RoundTripper {
    std::shared_ptr<int> closed;
    explicit Counting(std::shared_ptr<int> c) : closed(std::move(c)) {}
    Task<Result<ExchangePtr>> Start(task::Context, const Request&, bool) override { co_return Fail(ErrClosed); }
    void Close() override { ++*closed; }
  };
  auto closed = std::make_shared<int>(0);
  auto made = std::make_shared<int>(0);
  TransportMaker maker = [closed, made] {
    ++*made;
    return std::make_shared<Counting>(closed);
  };
  // The counters are cleared after the previous block's manager and handles have been destroyed,
  // so their closes don't leak into the next block's numbers.
  auto mk = [&](std::function<void(ReuseConfig&)> f) {
    auto c = std::make_shared<ReuseConfig>();
    f(*c);
    *made = 0;
    *closed = 0;
    return *ReuseManager::New(c, maker);
  };
  {
    // Defaults: one transport for all; a second only once the first closed.
    auto m = mk([](ReuseConfig&) {});
    // Both handles share one transport. The second close of the first handle must not count as the
    // other's, and the transport stays open when idle, so the next request for one gets it again
    // instead of a new one.
    auto a = m->GetTransport(), b = m->GetTransport();
    EXPECT_EQ(*made, 1);
    a->Close();
    a->Close();  // given back once
    b->Close();
    EXPECT_EQ(*closed, 0);
    auto c = m->GetTransport();
    EXPECT_EQ(*made, 1);
  }
  {
    // max-connections 3: three new, then the least used of them.
    auto m = mk([](ReuseConfig& c) { c.MaxConnections = "3"; });
    // The handles are kept in the vector so that they stay in use; the fourth joins one of the
    // three transports.
    std::vector<RoundTripperPtr> h;
    for (int i = 0; i < 4; i++) h.push_back(m->GetTransport());
    EXPECT_EQ(*made, 3);
    EXPECT_EQ(m->Entries(), 3u);
  }
  {
    // max-concurrency 2 with two busy transports: a third.
    auto m = mk([](ReuseConfig& c) {
      c.MaxConcurrency = "2";
      c.MaxConnections = "2";
    });
    // Two transports with two users each hold four handles. The fifth opens a third transport, so
    // the connection number is a target to fill first and not a hard cap once concurrency is
    // reached.
    std::vector<RoundTripperPtr> h;
    for (int i = 0; i < 5; i++) h.push_back(m->GetTransport());
    EXPECT_EQ(*made, 3);
  }
  {
    // h-max-request-times 1: one handle per transport, closed with it.
    auto m = mk([](ReuseConfig& c) { c.HMaxRequestTimes = "1"; });
    // The first handle uses up its transport's single request, so the second needs a new one.
    // Closing the first then closes its transport, as it has no users left and can't be given out
    // again, while the second stays open.
    auto a = m->GetTransport();
    auto b = m->GetTransport();
    EXPECT_EQ(*made, 2);
    a->Close();
    EXPECT_EQ(*closed, 1);
  }
  {
    // c-max-reuse-times 1: two handles in all.
    auto m = mk([](ReuseConfig& c) { c.CMaxReuseTimes = "1"; });
    // The first use is not counted as a reuse: one use and one reuse make two handles per
    // transport, so the third handle needs a second transport.
    std::vector<RoundTripperPtr> h;
    for (int i = 0; i < 3; i++) h.push_back(m->GetTransport());
    EXPECT_EQ(*made, 2);
  }
  // A bad range is reported when the manager is made, not at the first handle, and the message
  // starts with the option's name.
  auto bad = std::make_shared<ReuseConfig>();
  bad->MaxConcurrency = "5-1";
  auto r = ReuseManager::New(bad, maker);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid max-concurrency: invalid range: 5-1");
}

}  // namespace
}  // namespace nimbra::xhttp
