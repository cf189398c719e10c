#include "component/http/http.h"

#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "component/http/testing/server.h"

namespace nimbra::http {
namespace {

using testing::Reply;
using testing::Server;

Result<Response> Get(std::string url, Header h = {}, std::vector<OptionFunc> opts = {}, std::string method = "get") {
  return task::RunSync<Result<Response>>([&]() -> Task<Result<Response>> {
    co_return co_await HttpRequest(task::Context::Background(), url, method, h, std::nullopt, opts);
  });
}

// Every shape a link comes in: the user information (whole: a user name
// may be the token), each query value (or a query piece without "=", which
// may be the token itself) and path segments that read as tokens never
// show; scheme, host, port, the rest of the path and the fragment do, as
// they go on the wire. The user information is found without the strict
// grammar: raw "#", "?" and "/" in a password, and links without a scheme.
TEST(Redacted, HidesUserInformationQueryValuesAndPathTokens) {
  const std::pair<std::string, std::string> cases[] = {
      // Shapes that were hidden before.
      {"http://user:secret@host.test/sub?token=t", "http://xxxxx@host.test/sub?token=xxxxx"},
      {"https://s.test/link?token=abc&flag&empty=&x=1#f", "https://s.test/link?token=xxxxx&xxxxx&empty=&x=xxxxx#f"},
      {"https://s.test/busy?T0KEN5ecret", "https://s.test/busy?xxxxx"},
      {"http://u:p@127.0.0.1:1/sub?token=T0K3N&name=机场订阅", "http://xxxxx@127.0.0.1:1/sub?token=xxxxx&name=xxxxx"},
      {"http://u:päss w0rd@host.test/a b?q=a b", "http://xxxxx@host.test/a%20b?q=xxxxx"},
      {"http://u:p@ss@host.test/", "http://xxxxx@host.test/"},
      {"http://u:secret@host.test:99x/sub?token=abc#f", "http://xxxxx@host.test:99x/sub?token=xxxxx#f"},
      {"http://u:secret@[v6/sub?token=abc#f", "http://xxxxx@[v6/sub?token=xxxxx#f"},
      {"/sub?token=abc", "/sub?token=xxxxx"},
      {"//u:pw@h##://x@y", "//xxxxx@h#%23://x@y"},
      // A raw "#", "?" or "/" in the password, and a link without a scheme.
      {"http://alice:Qz7Pass#x@127.0.0.1:8/sub?token=T", "http://xxxxx@127.0.0.1:8/sub?token=xxxxx"},
      {"http://user:1234/Secret@127.0.0.1:8/sub?token=T", "http://xxxxx@127.0.0.1:8/sub?token=xxxxx"},
      {"http://user:Part1?Part2@127.0.0.1:8/sub", "http://xxxxx@127.0.0.1:8/sub"},
      {"http://user:a#b?c/d@host.test/sub", "http://xxxxx@host.test/sub"},
      {"alice:PW@127.0.0.1:8/sub?token=T", "xxxxx@127.0.0.1:8/sub?token=xxxxx"},
      {"alice:1234/Secret@127.0.0.1:8/sub", "xxxxx@127.0.0.1:8/sub"},
      // A token as the whole user information, or as a path segment.
      {"http://tok_9f8e7d6c5b4a@host.test/sub", "http://xxxxx@host.test/sub"},
      {"https://user@host.test:8443/a", "https://xxxxx@host.test:8443/a"},
      {"http://u:@host.test/", "http://xxxxx@host.test/"},
      {"http://@host.test/", "http://@host.test/"},
      {"https://s.test/sub/0123456789abcdef0123456789abcdef01234567/clash",
       "https://s.test/sub/xxxxx/clash"},
      {"https://s.test/api/v1/client/subscribe-Ab3_dE5fG7hJ9kL1", "https://s.test/api/v1/client/xxxxx"},
      {"https://s.test/link/%41bcdefgh12345678", "https://s.test/link/xxxxx"},
      // Readable: host, port, path words, dates, file names, a mirror's
      // "repo@release", an address literal, text that is no URL.
      {"http://127.0.0.1:1/sub", "http://127.0.0.1:1/sub"},
      {"https://user@", "https://xxxxx@"},
      {"http://host.test/订阅#名", "http://host.test/%E8%AE%A2%E9%98%85#%E5%90%8D"},
      {"https://s.test/releases/latest/download/GeoLite2-ASN.mmdb",
       "https://s.test/releases/latest/download/GeoLite2-ASN.mmdb"},
      {"https://s.test/a/abcdefghijklmnopqrst/2024-01-01-12-00/0123456789012345678",
       "https://s.test/a/abcdefghijklmnopqrst/2024-01-01-12-00/0123456789012345678"},
      {"https://cdn.test/gh/owner/rules@release/geoip.dat", "https://cdn.test/gh/owner/rules@release/geoip.dat"},
      {"http://[fe80::1%25eth0]:8080/x", "http://[fe80::1%25eth0]:8080/x"},
      {"not a url", "not%20a%20url"},
      {"", ""},
      {"  http://u:p@h/x\r\n", "http://xxxxx@h/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redacted(in), want) << in;
}

// Links the request refuses: the failure names what is wrong and nothing of
// the link's user information (a scheme-less link's user name reads as a
// scheme).
TEST(HttpRequest, RefusedLinksAreNamedWithoutTheirUserInformation) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://[fe80::1%25eth0]:1/x", "parse URL: an IPv6 address with a zone (\"%25eth0\") is not supported"},
      {"http://u:p@[fe80::1%eth0]/x", "parse URL: an IPv6 address with a zone (\"%25eth0\") is not supported"},
      {"alice:Pw0rd@127.0.0.1:1/sub", "URL has no \"//\" after its scheme: it names no host"},
      {"ftp://127.0.0.1:1/x", "unsupported protocol scheme \"ftp\""},
  };
  for (const auto& [url, want] : cases) {
    auto r = Get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().Message(), want) << url;
  }
}

// What a subscription link may hold, and the request line it makes: blanks,
// non-ASCII text and stray escapes are encoded, escapes already there and
// the URL's structure are kept, the fragment is not sent.
TEST(HttpRequest, LinksOfEveryShapeAreEncodedOnTheWire) {
  Server srv([](const testing::Request&) { return Reply(200, "OK", "ok"); });
  const std::pair<std::string, std::string> cases[] = {
      {"/sub?token=T&name=机场订阅", "/sub?token=T&name=%E6%9C%BA%E5%9C%BA%E8%AE%A2%E9%98%85"},
      {"/sub?q=a b&x=1", "/sub?q=a%20b&x=1"},
      {"/sub?n=%E6%9C%BA&s=%2F%3d", "/sub?n=%E6%9C%BA&s=%2F%3d"},
      {"/p?pct=100%&bad=%zz%4", "/p?pct=100%25&bad=%25zz%254"},
      {"/订阅 list/x", "/%E8%AE%A2%E9%98%85%20list/x"},
      {"/a?x={\"b\"}|<>^`\\[]", "/a?x=%7B%22b%22%7D%7C%3C%3E%5E%60%5C%5B%5D"},
      {"/frag?a=1#名#2", "/frag?a=1"},
      {"/trailing ", "/trailing"},
      {"/line?a=1\r\nX-Evil: 1", "/line?a=1%0D%0AX-Evil:%201"},
  };
  for (const auto& [path, want] : cases) {
    auto r = Get(srv.Url(path));
    ASSERT_TRUE(r) << path << ": " << r.error().Message();
    EXPECT_EQ(srv.Requests().back().target, want) << path;
  }
  // User information that needs encoding still gives its credentials.
  std::string url = srv.Url("/auth");
  url.insert(7, "us er:p@ss ä@");
  ASSERT_TRUE(Get(url));
  EXPECT_EQ(srv.Requests().back().target, "/auth");
  EXPECT_EQ(srv.Requests().back().Header("Authorization"), "Basic dXMgZXI6cEBzcyDDpA==");  // "us er:p@ss ä"
  // A server's Location is read as freely.
  Server moved([&](const testing::Request& r) {
    if (r.target == "/old") return Reply(302, "Found", "", {"Location: /new?name=名 a"});
    return Reply(200, "OK", "new");
  });
  auto r = Get(moved.Url("/old"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(moved.Requests().back().target, "/new?name=%E5%90%8D%20a");
}

// The error of a URL that cannot be read names no secret of it: the caller
// puts the redacted URL in front.
TEST(HttpRequest, ParseErrorHoldsNoSecret) {
  for (const char* url : {"http://u:s3cret@host.test:99x/sub?token=T0K3N", "http://u:s3cret@[v6/sub?token=T0K3N",
                          "sub?T0K3N&s3cret"}) {
    auto r = Get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("T0K3N"), std::string::npos) << r.error().Message();
  }
}

TEST(HttpRequest, MethodUserAgentAndBasicCredentials) {
  Server srv([](const testing::Request&) { return Reply(200, "OK", "hello"); });
  SetUA("quorra/test");
  std::string url = srv.Url("/a?b=c");
  url.insert(7, "user:pa%20ss@");
  auto r = Get(url);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  auto req = srv.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/a?b=c");
  EXPECT_EQ(req.Header("User-Agent"), "quorra/test");
  EXPECT_EQ(req.Header("Authorization"), "Basic dXNlcjpwYSBzcw==");  // user:pa ss

  // No password counts as empty; a caller's user agent wins over the default,
  // an empty one does not.
  url = srv.Url("/");
  url.insert(7, "user@");
  ASSERT_TRUE(Get(url, {{"user-agent", {"mine"}}}));
  req = srv.Requests().at(1);
  EXPECT_EQ(req.Header("Authorization"), "Basic dXNlcjo=");
  EXPECT_EQ(req.Header("User-Agent"), "mine");
  ASSERT_TRUE(Get(srv.Url("/"), {{"USER-AGENT", {""}}}));
  EXPECT_EQ(srv.Requests().at(2).Header("User-Agent"), "quorra/test");
  SetUA("");
}

TEST(HttpRequest, HeadersOfOneNameInAnyCaseStayTogether) {
  Server srv([](const testing::Request&) { return Reply(200, "OK", ""); });
  ASSERT_TRUE(Get(srv.Url("/"), {{"x-a", {"1"}}, {"X-A", {"2"}}}));
  auto head = srv.Requests().at(0).head;
  EXPECT_NE(head.find("X-A: 2\r\nX-A: 1\r\n"), std::string::npos) << head;
  // A value with a line break would smuggle a header: refused, nothing sent.
  EXPECT_FALSE(Get(srv.Url("/"), {{"X-B", {"1\r\nEvil: yes"}}}));
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(HttpRequest, StatusIsReturnedAndBodyLimitFails) {
  Server srv([](const testing::Request& r) {
    if (r.target == "/big") return Reply(200, "OK", std::string(4096, 'x'));
    return Reply(404, "Not Found", "nope");
  });
  auto r = Get(srv.Url("/missing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status(), "404 Not Found");
  auto big = Get(srv.Url("/big"), {}, {WithBodyLimit(1024)});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrBodyTooLarge));
  EXPECT_TRUE(Get(srv.Url("/big"), {}, {WithBodyLimit(4096)}));
}

TEST(HttpRequest, RedirectDropsCredentialsOnHostChange) {
  Server other([](const testing::Request&) { return Reply(200, "OK", "there"); });
  std::string to_other = other.Url("/final");
  Server srv([&](const testing::Request& r) {
    if (r.target == "/same") return Reply(302, "Found", "", {"Location: /next"});
    if (r.target == "/away") return Reply(301, "Moved Permanently", "", {"Location: " + to_other});
    if (r.target == "/loop") return Reply(302, "Found", "", {"Location: /loop"});
    return Reply(200, "OK", "here");
  });
  std::string url = srv.Url("/same");
  url.insert(7, "u:p@");
  auto r = Get(url, {{"Authorization", {"Bearer t"}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "here");
  EXPECT_FALSE(srv.Requests().at(1).Header("Authorization").empty());

  // localhost vs 127.0.0.1 is another host even on the same port
  auto away = Get(srv.Url("/away"), {{"Authorization", {"Bearer t"}}, {"Cookie", {"a=b"}}});
  ASSERT_TRUE(away) << away.error().Message();
  EXPECT_EQ(away->body, "there");
  auto final_req = other.Requests().at(0);
  EXPECT_EQ(final_req.Header("Authorization"), "");
  EXPECT_EQ(final_req.Header("Cookie"), "");

  auto loop = Get(srv.Url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(ErrTooManyRedirects));
}

// A server that hangs up before a whole response head has given no answer:
// the request fails instead of reading as an empty "200 OK".
TEST(HttpRequest, ConnectionClosedBeforeResponseFails) {
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      {"nothing", ""},
      {"part of the status line", "HTTP/1.1 200"},
      {"status line only", "HTTP/1.1 200 OK\r\n"},
      {"header without its end", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
  };
  for (const auto& c : cases) {
    Server srv([&](const testing::Request&) { return c.wire; });
    auto r = Get(srv.Url("/"));
    ASSERT_FALSE(r) << c.name << ": status " << r->status;
    EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF)) << c.name << ": " << r.error().Message();
  }
  // A head without a length whose body ends with the connection is complete.
  Server srv([](const testing::Request&) { return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"); });
  auto r = Get(srv.Url("/"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "abc");
}

TEST(HttpRequest, BodySinkGetsOnlyTheFinalBody) {
  std::string big(200 * 1024, 'b');
  Server srv([&](const testing::Request& r) {
    if (r.target == "/moved") return Reply(302, "Found", "redirect page", {"Location: /data"});
    if (r.target == "/data") return Reply(200, "OK", big);
    return Reply(404, "Not Found", "");
  });
  std::string got;
  int pieces = 0;
  auto sink = [&](std::string_view piece) -> Result<> {
    got += piece;
    ++pieces;
    return Ok();
  };
  auto r = Get(srv.Url("/moved"), {}, {WithBodySink(sink)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1);  // streamed, not handed over whole

  // A sink that refuses ends the exchange with its error; a limit still holds.
  auto refused = Get(srv.Url("/data"), {}, {WithBodySink([](std::string_view) -> Result<> { return Failf("disk full"); })});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "disk full");
  auto limited = Get(srv.Url("/data"), {}, {WithBodySink(sink), WithBodyLimit(1024)});
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(ErrBodyTooLarge));
}

TEST(HttpRequest, DialerAndFailures) {
  Server srv([](const testing::Request&) { return Reply(200, "OK", "x"); });
  std::string seen_proxy;
  DialFunc dial = [&](task::Context ctx, std::string host, uint16_t port, std::string proxy) {
    seen_proxy = proxy;
    return DialDirect(ctx, host, port);
  };
  ASSERT_TRUE(Get("http://localhost:" + std::to_string(srv.Port()) + "/", {}, {WithDialer(dial), WithSpecialProxy("p1")}));
  EXPECT_EQ(seen_proxy, "p1");
  EXPECT_FALSE(Get("::not a url"));
  auto https = Get("https://127.0.0.1:" + std::to_string(srv.Port()) + "/");
  ASSERT_FALSE(https);
  EXPECT_TRUE(https.error().Is(ErrNoTls));
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  cancel();
  auto canceled = task::RunSync<Result<Response>>([&]() -> Task<Result<Response>> {
    co_return co_await HttpRequest(ctx, srv.Url("/"), "GET");
  });
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace nimbra::http
