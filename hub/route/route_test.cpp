/*
 * Checks the controller's request rules without opening a socket: WebSocket frame headers,
 * loopback and origin matching, decoding, route choice and the verdict on a request's head. Most
 * tests walk a table of cases and print the case's name or input when one fails. The router tests
 * build a Request by hand and pass it with a ResponseWriter that has no connection, then read the
 * status, body and headers left in the writer. That works as long as nothing on the tested path
 * flushes or streams.
 */
#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "hub/route/router.h"
#include "hub/route/websocket.h"

namespace nimbra::route {
namespace {

// The lengths sit on both sides of each switch in the frame format: up to 125 fits in the second
// byte, up to 65535 takes two more bytes, anything larger takes eight. Hence 2, 2 + 2 = 4 and 2 +
// 8 = 10.
TEST(RouteFrame, WebSocketFrameHeaderSizes) {
  struct Case {
    uint64_t len;
    size_t header;
  };
  for (auto c : {Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
    auto h = WsFrameHeader(1, c.len);
    EXPECT_EQ(h.size(), c.header) << c.len;
    // 0x81 is the final-fragment bit 0x80 plus opcode 1, a text frame.
    EXPECT_EQ(static_cast<uint8_t>(h[0]), 0x81);
  }
  auto h = WsFrameHeader(1, 65536);
  // Exactly 127 means the eight-byte length form with the mask bit 0x80 clear, as frames from a
  // server must be.
  EXPECT_EQ(static_cast<uint8_t>(h[1]), 127);
  EXPECT_EQ(static_cast<uint8_t>(h[7]), 1);  // 0x0000000000010000, big-endian
}

TEST(RouteFrame, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"localhost:9090", true},       {"LOCALHOST", true},          {"localhost.", true},
               {"ui.localhost:80", true},      {"127.0.0.1:9090", true},     {"127.3.4.5", true},
               {"[::1]:9090", true},           {"[::1]", true},              {"", false},
               {"attacker.example:9090", false}, {"localhost.attacker.example", false},
               {"127.0.0.1.nip.io", false},    {"0.0.0.0:9090", false},      {"[::]:9090", false},
               {"192.168.1.1", false},         {"[::1", false}};
  for (const auto& c : cases) EXPECT_EQ(LoopbackHost(c.host), c.loopback) << c.host;
}

// Which requests never reach a route: a foreign Host without a secret, and
// WebSocket upgrades and non-safe methods from an origin not allowed.
TEST(RouteFrame, Refusals) {
  Cors cors{{"https://dash.example"}, true};
  // `open` is true where no secret is set. The cases come in near pairs that differ in one point:
  // a strange Host is refused only while open, a foreign POST either way; a foreign GET passes
  // until it carries Upgrade; the own page passes until its port differs from the Host's.
  struct Case {
    const char* name;
    bool open;
    Request req;
    const char* refusal;  // nullptr: passes
  } cases[] = {
      {"rebound name", true, {.method = "GET", .header = {{"Host", "evil.example:9090"}}}, "Host not allowed"},
      {"rebound name, secret set", false, {.method = "GET", .header = {{"Host", "evil.example:9090"}}}, nullptr},
      {"script", true, {.method = "POST", .header = {{"Host", "127.0.0.1:9090"}}}, nullptr},
      {"foreign POST", true,
       {.method = "POST", .header = {{"Host", "127.0.0.1:9090"}, {"Origin", "https://evil.example"}}},
       "Origin not allowed"},
      {"foreign POST, secret set", false,
       {.method = "POST", .header = {{"Host", "127.0.0.1:9090"}, {"Origin", "https://evil.example"}}},
       "Origin not allowed"},
      {"foreign GET", true,
       {.method = "GET", .header = {{"Host", "127.0.0.1:9090"}, {"Origin", "https://evil.example"}}}, nullptr},
      {"foreign upgrade", true,
       {.method = "GET",
        .header = {{"Host", "127.0.0.1:9090"}, {"Origin", "https://evil.example"}, {"Upgrade", "WebSocket"}}},
       "Origin not allowed"},
      {"listed DELETE", true,
       {.method = "DELETE", .header = {{"Host", "127.0.0.1:9090"}, {"Origin", "https://DASH.example"}}}, nullptr},
      {"own page PUT", true,
       {.method = "PUT", .header = {{"Host", "127.0.0.1:9090"}, {"Origin", "http://127.0.0.1:9090"}}}, nullptr},
      {"other port PUT", true,
       {.method = "PUT", .header = {{"Host", "127.0.0.1:9090"}, {"Origin", "http://127.0.0.1:8080"}}},
       "Origin not allowed"},
      {"unix socket", true, {.method = "GET", .header = {{"Host", "evil.example"}}, .unix_endpoint = true}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = Refusal(cors, c.open, c.req);
    // A pass is compared as "", so an unexpected refusal shows its text in the failure.
    EXPECT_EQ(r ? std::string(*r) : "", c.refusal ? c.refusal : "") << c.name;
  }
}

// SafeEqual is tried with a differing last byte and with a differing length. For origins, the
// wildcard and the letter case are tested together, and an empty list must allow nothing.
TEST(RouteFrame, SecretAndOrigins) {
  EXPECT_TRUE(SafeEqual("abc", "abc"));
  EXPECT_FALSE(SafeEqual("abc", "abd"));
  EXPECT_FALSE(SafeEqual("abc", "abcd"));
  EXPECT_TRUE(OriginAllowed({"https://*.example.com"}, "https://UI.example.com"));
  EXPECT_FALSE(OriginAllowed({"https://*.example.com"}, "https://example.org"));
  EXPECT_FALSE(OriginAllowed({}, "http://a"));
  EXPECT_TRUE(OriginAllowed({"*"}, "http://a"));
}

TEST(RouteFrame, EscapesAndQueries) {
  EXPECT_EQ(PathUnescape("a%2Fb+c"), "a/b+c");
  EXPECT_EQ(PathUnescape("bad%2"), std::nullopt);
  auto q = ParseQuery("a=1+2&b=%41&&c");
  // An assertion that stops the test, because q[2] below would be out of range with fewer entries.
  // Three remain of four parts: the empty one between the two '&' is dropped.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].second, "1 2");
  EXPECT_EQ(q[1].second, "A");
  EXPECT_EQ(q[2].first, "c");
}

// A fixed segment wins over a parameter; a known path with another method
// is 405 with the methods it has.
TEST(RouteFrame, RouterPrecedence) {
  Router r;
  // The handler is a coroutine that reads t from its closure, so the router holding the closure
  // must outlive the call; r does. The tag in the body shows which route ran.
  auto tag = [](std::string t) {
    return [t](Request& req, ResponseWriter& w) -> Task<void> {
      // The healthcheck route has no {name}, so EscapedParam gives "" and the body is "check:".
      // For "n%20m" it gives "n m".
      w.body = t + ":" + req.EscapedParam("name");
      co_return;
    };
  };
  r.Handle("GET", "/p/{provider}/healthcheck", tag("check"));
  r.Handle("GET", "/p/{provider}/{name}", tag("proxy"));
  r.Handle("PUT", "/x/{name}", tag("put"));
  struct Case {
    std::string method, path, body;
    int status;
  };
  for (const auto& c : {Case{"GET", "/p/a/healthcheck", "check:", 200}, Case{"GET", "/p/a/n%20m", "proxy:n m", 200},
                        Case{"GET", "/x/y", "", 405}, Case{"GET", "/nope", "404 page not found\n", 404}}) {
    Request req;
    req.method = c.method;
    req.raw_path = c.path;
    // The handlers only fill in body, so a null connection is enough, and the expected 200 is the
    // writer's default status.
    ResponseWriter w(nullptr, 11);
    task::RunSyncVoid([&]() { return r.Serve(req, w); });
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    if (c.status == 405) {
      EXPECT_EQ(w.Get("Allow"), "PUT");
    }
  }
}

// The verdict on a head decides whether a body is read at all: only what
// Serve would refuse whatever the body says is refused here, and only the
// secret (or an endpoint that needs none) authenticates.
TEST(RouteFrame, AdmissionOnTheHead) {
  Router r;
  auto none = [](Request&, ResponseWriter&) -> Task<void> { co_return; };
  r.Handle("PUT", "/configs", none);
  r.Handle("", "/ui", none, false);
  r.secret = "s3cret";
  r.cors = Cors{{"https://dash.example"}, false};
  // The Host is a loopback one in every request, so a refusal below comes from the secret or the
  // origin and not from the Host check.
  auto request = [](std::string method, std::string path, Fields extra, bool unix_endpoint = false) {
    Request req;
    req.method = std::move(method);
    req.raw_path = std::move(path);
    req.header = {{"Host", "127.0.0.1:9090"}};
    req.header.insert(req.header.end(), extra.begin(), extra.end());
    req.unix_endpoint = unix_endpoint;
    return req;
  };
  // Neither refused nor authenticated is a verdict of its own: the request goes on, but as a
  // stranger's. The preflight needs it, since browsers send no Authorization with one. A foreign
  // origin is refused even with the right secret, and then does not count as authenticated.
  struct Case {
    const char* name;
    Request req;
    bool refused, authenticated;
    int status;  // of the refusal
  } cases[] = {
      {"no secret", request("PUT", "/configs", {}), true, false, 401},
      {"wrong secret", request("PUT", "/configs", {{"Authorization", "Bearer x"}}), true, false, 401},
      {"the secret", request("PUT", "/configs", {{"Authorization", "Bearer s3cret"}}), false, true, 0},
      {"foreign origin with the secret",
       request("PUT", "/configs", {{"Authorization", "Bearer s3cret"}, {"Origin", "https://evil.example"}}), true,
       false, 403},
      {"open route", request("POST", "/ui", {}), false, false, 0},
      {"unknown path", request("PUT", "/nothing", {}), false, false, 0},
      {"preflight",
       request("OPTIONS", "/configs", {{"Origin", "https://dash.example"}, {"Access-Control-Request-Method", "PUT"}}),
       false, false, 0},
      {"unix socket", request("PUT", "/configs", {}, true), false, true, 0},
  };
  for (const auto& c : cases) {
    ResponseWriter w(nullptr, 11);
    Admission a = r.Admit(c.req, w);
    EXPECT_EQ(a.refused, c.refused) << c.name;
    EXPECT_EQ(a.authenticated, c.authenticated) << c.name;
    // An admitted request leaves the writer at its default 200, so its status is compared as 0 to
    // match the table.
    EXPECT_EQ(c.refused ? w.status : 0, c.status) << c.name;
  }
  // The refusal carries the cross-origin headers a listed dashboard needs
  // to read it, as Serve's does.
  Request listed = request("PUT", "/configs", {{"Origin", "https://dash.example"}});
  ResponseWriter w(nullptr, 11);
  ASSERT_TRUE(r.Admit(listed, w).refused);
  EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), "https://dash.example");
}

}  // namespace
}  // namespace nimbra::route
