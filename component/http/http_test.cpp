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

TEST(Redacted, HidesPasswordsAndQueryValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@host.test/sub?token=t", "http://user:xxxxx@host.test/sub?token=xxxxx"},
      {"https://s.test/link?token=abc&flag&empty=&x=1#f", "https://s.test/link?token=xxxxx&flag&empty=&x=xxxxx#f"},
      {"https://user@host.test:8443/a", "https://user@host.test:8443/a"},
      {"http://127.0.0.1:1/sub", "http://127.0.0.1:1/sub"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redacted(in), want) << in;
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
