/*
 * Drives the WebSocket carrier from both ends over loopback TCP and checks the payload, the raw
 * frame bytes and the error texts. Most tests make a socket pair, put the code under test on one
 * end, and let the other end be either the carrier's opposite side or a hand-written peer that
 * reads and writes raw bytes. Work that would block on the peer runs in a spawned task, which
 * reports through a shared Served whose event is awaited before its result is read. The path rule
 * is tested alone without a socket, and the last test puts a real nginx between client and server.
 */
#include "transport/vmess/websocket.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/net/relay.h"
#include "common/net/test_util.h"
#include "common/netedge/websocket.h"
#include "common/peers/peers.h"
#include "common/task/spawn.h"

namespace nimbra::vmess {
namespace {

using net::testing::ReadText;
using net::testing::TcpPair;

// The step 131 is odd, so the bytes run through all 256 values before they repeat, and a lost,
// doubled or shifted stretch shows up in a comparison. With seed 1 the string starts 1, 132, 7
// (263 & 0xff). Callers give transfers different seeds so that one cannot pass for another.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// The result slot of a spawned task, shared by the task and the test. conn starts as a failure and
// has its final value only once done is set, so wait for done before reading it.
struct Served {
  Result<net::ConnPtr> conn = Fail(ErrClosed);
  task::Event done;
};

// Serves one connection with ServeWebsocket in a task of its own.
std::shared_ptr<Served> Serve(net::ConnPtr raw, std::string path) {
  auto out = std::make_shared<Served>();
  // The lambda captures nothing and takes everything as parameters. Parameters are copied into the
  // coroutine frame, whereas captures would live in the closure object, which is gone when Serve
  // returns while the task may still be running.
  auto run = [](net::ConnPtr raw, std::string path, std::shared_ptr<Served> out) -> Task<void> {
    out->conn = co_await ServeWebsocket(raw, path);
    // Set comes after the assignment, since a waiter reads conn as soon as it wakes.
    out->done.Set();
  };
  task::Spawn(raw->GetExecutor(), run(raw, path, out), "ws server");
  return out;
}

// Writes data in a task of its own (a bulk write waits for the reader).
std::shared_ptr<Served> SpawnWrite(net::ConnPtr c, std::string data) {
  auto out = std::make_shared<Served>();
  auto run = [](net::ConnPtr c, std::string data, std::shared_ptr<Served> out) -> Task<void> {
    auto w = co_await c->Write(net::AsBytes(data));
    // On success the connection itself is stored, merely to mark success; the tests look only at
    // has_value() and the error. The byte count returned by Write is not kept.
    out->conn = w ? Result<net::ConnPtr>(c) : Fail(w.error());
    out->done.Set();
  };
  task::Spawn(c->GetExecutor(), run(c, std::move(data), out), "test write");
  return out;
}

// Pins how the query is rewritten. A value that is not a number leaves the path untouched, while
// "ed=0" still sets the header name and leaves the query. "%2B16" is unescaped to "+16" and read
// as 16. What remains of the query is written back sorted by key, so "z=a+b&ed=%2B16&a=%2F"
// becomes "a=%2F&z=a+b".
TEST(WebsocketPath, EarlyDataRule) {
  struct Case {
    std::string path;
    int max;
    std::string header;
    std::string after;
  } cases[] = {
      {"/ws?ed=2048&x=1", 2048, "Sec-WebSocket-Protocol", "/ws?x=1"},
      {"/ws?ed=abc", 0, "", "/ws?ed=abc"},
      {"/ws?ed=0", 0, "Sec-WebSocket-Protocol", "/ws"},
      {"/ws?z=a+b&ed=%2B16&a=%2F", 16, "Sec-WebSocket-Protocol", "/ws?a=%2F&z=a+b"},
      {"/plain", 0, "", "/plain"},
  };
  for (const auto& c : cases) {
    WebsocketConfig cfg;
    cfg.Path = c.path;
    ApplyEarlyDataPath(cfg);
    EXPECT_EQ(cfg.MaxEarlyData, c.max) << c.path;
    EXPECT_EQ(cfg.EarlyDataHeaderName, c.header) << c.path;
    EXPECT_EQ(cfg.Path, c.after) << c.path;
  }
}

// Client carrier against server carrier on loopback, for each variant: a
// first write bigger than the early data, a bulk transfer both ways, and
// end of stream from a close.
TEST(Websocket, CoreToCoreVariants) {
  struct Case {
    const char* name;
    std::string path;
    int max_early;
    std::string early_header;
    bool upgrade, fast_open;
  } cases[] = {
      {"framed", "/ws", 0, "", false, false},
      {"early in header", "/ws?ed=2048", 0, "", false, false},
      {"early in path", "/ws", 10, "", false, false},
      {"http upgrade", "/up", 0, "", true, false},
      {"http upgrade early", "/up?ed=64", 0, "", true, false},
      {"http upgrade fast open", "/up", 0, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task::RunSyncVoid([&]() -> Task<void> {
      auto [dialled, accepted] = co_await TcpPair();
      // The route is compared without the query, so "/up?ed=64" is served as "/up". Without a '?'
      // find gives npos and substr keeps the whole path.
      std::string served_path = c.path.substr(0, c.path.find('?'));
      // With early data in the path the server's route sees the path plus
      // the Base64 text, so it is served by a prefix-blind test server.
      bool early_in_path = c.max_early > 0 && c.early_header.empty();
      // Stays null when the early data go in the path; only the other branch below may dereference
      // it.
      std::shared_ptr<Served> served;
      Result<net::ConnPtr> direct_served = Fail(ErrClosed);
      // The server must be running before the client is made: without early data
      // StreamWebsocketConn performs the handshake at once and needs somebody to answer it. With
      // early data in the path nothing is sent until the first write, so that server side can
      // follow later.
      if (!early_in_path) served = Serve(accepted, served_path);
      WebsocketConfig cfg;
      cfg.Host = "example.com";
      cfg.Port = "80";
      cfg.Path = c.path;
      cfg.MaxEarlyData = c.max_early;
      cfg.EarlyDataHeaderName = c.early_header;
      cfg.V2rayHttpUpgrade = c.upgrade;
      cfg.V2rayHttpUpgradeFastOpen = c.fast_open;
      auto cc = co_await StreamWebsocketConn(task::Context::Background(), dialled, cfg);
      // Inside a coroutine the plain gtest ASSERT macros do not compile, because they expand to a
      // return statement. This macro takes their place here and in the other coroutine bodies.
      NIMBRA_CO_ASSERT(cc.has_value());
      auto client = *cc;
      std::string first = Pattern(3000, 1);
      // Spawned, not awaited: on the deferred road this write carries the handshake and ends only
      // after the server has answered, which for early data in the path happens further down in
      // this same coroutine.
      auto wrote = SpawnWrite(client, first);
      net::ConnPtr server;
      if (early_in_path) {
        auto head = co_await http1::ReadHead(*accepted);
        NIMBRA_CO_ASSERT(head.has_value());
        auto req = http1::ParseRequest(head->text);
        NIMBRA_CO_ASSERT(req.has_value());
        // The first ten bytes ride in the path as unpadded URL-safe Base64.
        EXPECT_EQ(req->target, "/ws" + http1::Base64Encode(net::AsBytes(first.substr(0, 10)), true, false));
        // ReadHead may have read past the head into the first frame. PutBack places those bytes in
        // front of the stream again; without it the frame parser would start in the middle.
        auto s = co_await StreamUpgradedWebsocketConn(http1::PutBack(accepted, std::move(head->rest)), *req);
        NIMBRA_CO_ASSERT(s.has_value());
        server = *s;
        // Ten of the 3000 bytes went into the path, where this server does not look for early
        // data, so the payload stream starts at byte 10 and holds 2990.
        EXPECT_EQ(co_await ReadText(*server, 2990), first.substr(10));
      } else {
        co_await served->done.Wait();
        NIMBRA_CO_ASSERT(served->conn.has_value());
        server = *served->conn;
        EXPECT_EQ(co_await ReadText(*server, first.size()), first);
      }
      co_await wrote->done.Wait();
      EXPECT_TRUE(wrote->conn.has_value());
      std::string bulk = Pattern(200000, 7);
      auto sw = SpawnWrite(server, bulk);
      EXPECT_EQ(co_await ReadText(*client, bulk.size()), bulk);
      co_await sw->done.Wait();
      EXPECT_TRUE(sw->conn.has_value());
      auto cw = SpawnWrite(client, bulk);
      EXPECT_EQ(co_await ReadText(*server, bulk.size()), bulk);
      co_await cw->done.Wait();
      EXPECT_TRUE(cw->conn.has_value());
      (void)client->Close();
      // ReadOnce gives a failed read as text starting with "error: ". Only that prefix is checked,
      // so the same line serves the framed variants and the raw ones.
      std::string tail = co_await net::testing::ReadOnce(*server);
      EXPECT_TRUE(tail.starts_with("error: ")) << tail;
      (void)server->Close();
    });
  }
}

// What the client puts on the wire, checked by a test server that also
// gives the answers the client must refuse.
TEST(Websocket, ClientRequestAndAnswers) {
  // The answer is a function of the parsed request because a right accept value depends on the key
  // the client has just sent.
  struct Case {
    const char* name;
    std::function<std::string(const http1::Request&)> answer;
    std::string error;  // "" = accepted
  } cases[] = {
      {"good",
       [](const http1::Request& r) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Accept: " +
                net::GetWebSocketSecAccept(r.header.Get("Sec-WebSocket-Key")) + "\r\n\r\n";
       },
       ""},
      {"token list",
       [](const http1::Request&) {
         // Expects a 101 with a token list in Connection and no accept value to be refused as an
         // unexpected status, although the server does accept such a list in a request.
         return std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\n"
                            "Upgrade: websocket\r\n\r\n");
       },
       "failed to dial WebSocket: unexpected status: 101 Switching Protocols"},
      {"not found", [](const http1::Request&) { return std::string("HTTP/1.1 404 Not Found\r\n\r\n"); },
       "failed to dial WebSocket: unexpected status: 404 Not Found"},
      {"wrong accept",
       [](const http1::Request&) {
         // This value passes the length check and fails on comparison; the next case, with 3
         // characters, fails on the length already and has it in the error text.
         return std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
       },
       "failed to dial WebSocket: unexpected Sec-Websocket-Accept"},
      {"short accept",
       [](const http1::Request&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Accept: abc\r\n\r\n");
       },
       "failed to dial WebSocket: unexpected Sec-Websocket-Accept length: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task::RunSyncVoid([&]() -> Task<void> {
      auto [dialled, accepted] = co_await TcpPair();
      WebsocketConfig cfg;
      cfg.Host = "example.com";
      cfg.Port = "443";
      // "ed=2048" defers the handshake to the first write and must be gone from the request
      // target, while "x=1" must survive.
      cfg.Path = "/ws?ed=2048&x=1";
      // The first two entries collide with headers the client sets itself: Host has to replace
      // cfg.Host without becoming a second field, and Connection has to lose against "Upgrade".
      // X-Extra has no rival and goes through unchanged.
      cfg.Headers.Add("Host", "front.example");
      cfg.Headers.Add("Connection", "close");
      cfg.Headers.Add("X-Extra", "1");
      auto cc = co_await StreamWebsocketConn(task::Context::Background(), dialled, cfg);
      NIMBRA_CO_ASSERT(cc.has_value());
      auto client = *cc;
      // True as long as the handshake is pending; the good case below checks that the first write
      // clears it.
      EXPECT_TRUE(net::NeedHandshake(*client));
      std::string first = Pattern(100);
      auto wrote = SpawnWrite(client, first);
      auto head = co_await http1::ReadHead(*accepted);
      NIMBRA_CO_ASSERT(head.has_value());
      auto req = http1::ParseRequest(head->text);
      NIMBRA_CO_ASSERT(req.has_value());
      EXPECT_EQ(req->target, "/ws?x=1");
      EXPECT_EQ(req->header.Get("Host"), "front.example");
      EXPECT_EQ(req->header.Values("Host").size(), 1u);
      EXPECT_EQ(req->header.Get("Connection"), "Upgrade");
      EXPECT_EQ(req->header.Get("X-Extra"), "1");
      EXPECT_EQ(req->header.Get("Sec-Websocket-Version"), "13");
      // 16 key bytes make 24 Base64 characters with padding: six groups of four.
      EXPECT_EQ(req->header.Get("Sec-Websocket-Key").size(), 24u);
      // Looks at the raw text because header lookup ignores case and would not show the spelling
      // on the wire, with a small "s" in "Websocket".
      EXPECT_NE(head->text.find("\r\nSec-Websocket-Key: "), std::string::npos);
      // All 100 bytes go in the header: 134 characters, no padding, no frame.
      std::string_view early = req->header.Get("Sec-Websocket-Protocol");
      // 100 bytes are 33 groups of three, giving 132 characters, and one byte left over, giving 2
      // more without padding: 134.
      EXPECT_EQ(early.size(), 134u);
      EXPECT_EQ(early, http1::Base64Encode(net::AsBytes(first), true, false));
      EXPECT_TRUE(head->rest.Empty());
      std::string answer = c.answer(*req);
      (void)co_await accepted->Write(net::AsBytes(answer));
      // The write ends only after the client has judged the answer, so waiting before the answer
      // is sent would hang. A refused answer comes out as this write's error, since
      // StreamWebsocketConn had already returned success.
      co_await wrote->done.Wait();
      if (c.error.empty()) {
        EXPECT_TRUE(wrote->conn.has_value());
        EXPECT_FALSE(net::NeedHandshake(*client));
      } else {
        NIMBRA_CO_ASSERT(!wrote->conn.has_value());
        EXPECT_EQ(wrote->conn.error().Message(), c.error);
      }
      (void)client->Close();
      (void)accepted->Close();
    });
  }
}

// Frame headers written by WriteBuffer at the length boundaries, and the
// close frames, read raw off the socket.
TEST(Websocket, FrameHeadersAndClose) {
  // The lengths sit on both sides of each change of length encoding. Up to 125 fits in the 2-byte
  // header, 126 to 65535 takes 2 more bytes, and from 65536 on 8 more: 2, 4 and 10. A client adds
  // the 4-byte mask key, giving 6, 8 and 14, the last being the whole of kWebsocketHeadroom.
  struct Case {
    size_t len;
    size_t server_header, client_header;
  } cases[] = {{125, 2, 6}, {126, 4, 8}, {65535, 4, 8}, {65536, 10, 14}};
  task::RunSyncVoid([&]() -> Task<void> {
    for (bool client : {false, true}) {
      for (const auto& c : cases) {
        auto [a, b] = co_await TcpPair();
        // Owned by a shared_ptr because the task that sends the close frame holds one to the
        // connection.
        auto ws = std::make_shared<WebsocketConn>(a, client, pool::Buffer());
        std::string payload = Pattern(c.len, 3);
        pool::Buffer buf(kWebsocketHeadroom + c.len);
        // Must come before the Write: it moves the start of the content 14 bytes in, and
        // WriteBuffer puts the header into that room. For a 125-byte server frame only the last 2
        // of the 14 bytes are needed.
        buf.Reserve(kWebsocketHeadroom);
        buf.Write(net::AsBytes(payload));
        auto w = co_await ws->WriteBuffer(std::move(buf));
        NIMBRA_CO_ASSERT(w.has_value());
        size_t h = client ? c.client_header : c.server_header;
        std::string raw = co_await ReadText(*b, h + c.len);
        // 0x82 is the final-fragment bit 0x80 plus opcode 2, binary. The top bit of the next byte
        // tells whether the payload is masked, which holds for client frames only.
        EXPECT_EQ(static_cast<uint8_t>(raw[0]), 0x82);
        EXPECT_EQ((static_cast<uint8_t>(raw[1]) & 0x80) != 0, client);
        std::string body = raw.substr(h);
        if (client) {
          uint32_t key;
          // The mask key is the last 4 bytes of the header whatever the length encoding: for 126
          // bytes from a client h is 8 and the key is at offset 4. It is copied in memory order,
          // without a byte swap.
          std::memcpy(&key, raw.data() + h - 4, 4);
          // Masking is an XOR with the repeated key, so applying it a second time gives back the
          // payload.
          net::MaskWebSocket(key, std::span<std::byte>(reinterpret_cast<std::byte*>(body.data()), body.size()));
        }
        EXPECT_EQ(body, payload) << c.len << " client=" << client;
        (void)ws->Close();
        // A close frame is 2 header bytes and a 2-byte status, 4 in all; a client's mask key makes
        // it 8. The status is big-endian, so 1000 appears as 03 E8.
        std::string close = co_await ReadText(*b, client ? 8 : 4);
        if (!client) {
          EXPECT_EQ(close, std::string("\x88\x02\x03\xE8", 4));
        } else {
          EXPECT_EQ(close.substr(0, 2), std::string("\x88\x82", 2));
          uint32_t key;
          std::memcpy(&key, close.data() + 2, 4);
          // After 2 header bytes and 4 key bytes the masked status begins at offset 6.
          std::string code = close.substr(6);
          net::MaskWebSocket(key, std::span<std::byte>(reinterpret_cast<std::byte*>(code.data()), 2));
          EXPECT_EQ(code, std::string("\x03\xE8", 2));
        }
        (void)b->Close();
      }
    }
  });
}

// The server's reading of what clients send: early data in either Base64
// alphabet, text that is not Base64, the case-sensitive upgrade test, and
// pings and close frames between data frames.
TEST(Websocket, ServerRequests) {
  // "AAEC" stands for the bytes 00 01 02, also with surplus padding, and "+/8=" for FB FF in the
  // standard alphabet. Text that does not decode gives no early data but does not stop the
  // upgrade. Expected strings with a zero byte are built with an explicit length, as a plain
  // literal would end at it.
  struct Case {
    const char* name;
    std::string extra;      // request header lines
    bool keyed;             // send a Sec-WebSocket-Key
    std::string early;      // expected early data
    bool framed;            // answer carries the accept value
  } cases[] = {
      {"url-safe", "Sec-WebSocket-Protocol: AAEC\r\n", true, std::string("\x00\x01\x02", 3), true},
      {"padded", "Sec-WebSocket-Protocol: AAEC==\r\n", true, std::string("\x00\x01\x02", 3), true},
      {"standard alphabet", "Sec-WebSocket-Protocol: +/8=\r\n", true, "\xfb\xff", true},
      {"not base64", "Sec-WebSocket-Protocol: !!!\r\n", true, "", true},
      {"capital upgrade without key", "", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task::RunSyncVoid([&]() -> Task<void> {
      auto [dialled, accepted] = co_await TcpPair();
      auto served = Serve(accepted, "/p");
      // The HTTP-upgrade variant is chosen by an exact comparison with "websocket". With capitals
      // the request is served as framed even without a key, so the frames sent below must still be
      // parsed.
      std::string upgrade = c.keyed ? "websocket" : "WebSocket";
      std::string req = "GET /p HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: " + upgrade + "\r\n" + c.extra +
                        (c.keyed ? "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" : "") + "\r\n";
      // A masked data frame "hi", a ping, then a close right behind the head.
      std::string frames = std::string("\x82\x82\x01\x02\x03\x04", 6) + "\x69\x6b" + std::string("\x89\x00", 2) +
                           std::string("\x88\x02\x03\xE9", 4);
      // The payload is masked with the key 01 02 03 04: 'h' (0x68) becomes 0x69 and 'i' (0x69)
      // becomes 0x6B.
      frames[6] = static_cast<char>('h' ^ 0x01);
      frames[7] = static_cast<char>('i' ^ 0x02);
      // Head and frames go out in one write, so the server can receive frame bytes together with
      // the head and must carry them over into the payload stream.
      std::string all = req + frames;
      (void)co_await dialled->Write(net::AsBytes(all));
      co_await served->done.Wait();
      NIMBRA_CO_ASSERT(served->conn.has_value());
      auto server = *served->conn;
      auto head = co_await http1::ReadHead(*dialled);
      NIMBRA_CO_ASSERT(head.has_value());
      auto resp = http1::ParseResponse(head->text);
      NIMBRA_CO_ASSERT(resp.has_value());
      EXPECT_EQ(resp->status, 101);
      std::string want_accept = net::GetWebSocketSecAccept(c.keyed ? "dGhlIHNhbXBsZSBub25jZQ==" : "");
      EXPECT_EQ(resp->header.Get("Sec-WebSocket-Accept"), want_accept);
      // The early data arrived in this header, but the answer must not echo it as a chosen
      // subprotocol.
      EXPECT_FALSE(resp->header.Has("Sec-WebSocket-Protocol"));
      // Early data come first and the first frame follows without a gap, as one stream.
      std::string want = c.early + "hi";
      EXPECT_EQ(co_await ReadText(*server, want.size()), want);
      // The ping is answered with a pong, the close with a close echoing 1001.
      std::string after = co_await net::testing::ReadOnce(*server);
      EXPECT_TRUE(after.starts_with("error: websocket: close 1001")) << after;
      // The replies may have been read together with the response head. Those bytes are in
      // head->rest and are taken first; only what is missing from 6 is then read from the socket.
      std::string got = head->rest.Empty() ? "" : std::string(net::AsText(head->rest.Content()));
      if (got.size() < 6) got += co_await ReadText(*dialled, 6 - got.size());
      // A 2-byte empty pong (8A 00), then a 4-byte close whose status 03 E9 is 1001. Both are
      // unmasked, as they come from the server.
      EXPECT_EQ(got, std::string("\x8A\x00\x88\x02\x03\xE9", 6));
      (void)server->Close();
      (void)dialled->Close();
    });
  }
}

// Which request heads are upgrades: judged by the function, and answered
// alike by the server (101, or a 400 that tells a prober nothing).
TEST(Websocket, UpgradeRequestHeads) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string head;  // header lines after the request line and Host
    bool upgrade;
  };
  // Connection is searched for the whole token "upgrade" in any case, across lists and repeated
  // fields, so "upgraded" does not match. A missing key means the HTTP-upgrade variant, but a key
  // that is present and empty is refused, as are two keys. The 20-character key has no padding and
  // decodes to 15 bytes, one too few.
  const std::vector<Case> cases = {
      {"websocket", "Connection: Upgrade\r\nUpgrade: websocket\r\n" + key, true},
      {"HTTP-upgrade variant", "Connection: Upgrade\r\nUpgrade: websocket\r\n", true},
      {"token in lower case", "Connection: upgrade\r\nUpgrade: websocket\r\n" + key, true},
      {"token in upper case", "Connection: UPGRADE\r\nUpgrade: websocket\r\n" + key, true},
      {"token in a list", "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n" + key, true},
      {"list without spaces", "Connection: keep-alive,upgrade\r\nUpgrade: websocket\r\n" + key, true},
      {"token in a second field", "Connection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key,
       true},
      {"key without its padding", "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n",
       true},
      {"no Connection", "Upgrade: websocket\r\n" + key, false},
      {"no Connection, no key", "Upgrade: websocket\r\n", false},
      {"Connection without the token", "Connection: keep-alive\r\nUpgrade: websocket\r\n" + key, false},
      {"token only inside another", "Connection: upgraded, keep-alive\r\nUpgrade: websocket\r\n" + key, false},
      {"another upgrade", "Connection: Upgrade\r\nUpgrade: h2c\r\n" + key, false},
      {"no Upgrade", "Connection: Upgrade\r\n" + key, false},
      {"key of 15 bytes", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\n",
       false},
      {"key not base64", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\n",
       false},
      {"empty key", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: \r\n", false},
      {"two keys", "Connection: Upgrade\r\nUpgrade: websocket\r\n" + key + key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each c.head ends with its own line break, so the one added here makes the empty line that
    // ends the head.
    const std::string text = "GET /p HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n";
    auto req = http1::ParseRequest(text);
    ASSERT_TRUE(req);
    EXPECT_EQ(IsUpgradeRequest(*req), c.upgrade);
    task::RunSyncVoid([&]() -> Task<void> {
      auto [dialled, accepted] = co_await TcpPair();
      auto served = Serve(accepted, "/p");
      (void)co_await dialled->Write(net::AsBytes(text));
      co_await served->done.Wait();
      // The path matches the served route, so a failure here can only come from the upgrade test
      // and not from routing, which would answer 404 instead of 400.
      EXPECT_EQ(served->conn.has_value(), c.upgrade);
      auto head = co_await http1::ReadHead(*dialled);
      NIMBRA_CO_ASSERT(head.has_value());
      auto resp = http1::ParseResponse(head->text);
      NIMBRA_CO_ASSERT(resp.has_value());
      EXPECT_EQ(resp->status, c.upgrade ? 101 : 400);
      // Only an accepted upgrade leaves a connection to close; reading the value of a failed
      // result would be an error.
      if (served->conn) (void)(*served->conn)->Close();
      (void)dialled->Close();
    });
  }
}

// With early data the handshake waits for the first write, so the connection can be closed while
// it is still pending. Close must then end the stream without sending a request, and later reads
// and writes must fail instead of starting the handshake.
TEST(Websocket, DeferredCloseBeforeWrite) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto [dialled, accepted] = co_await TcpPair();
    WebsocketConfig cfg;
    cfg.Host = "h";
    cfg.Port = "80";
    cfg.Path = "/ws?ed=16";
    auto cc = co_await StreamWebsocketConn(task::Context::Background(), dialled, cfg);
    NIMBRA_CO_ASSERT(cc.has_value());
    (void)(*cc)->Close();
    // Nothing was sent: the server sees end of stream at once.
    EXPECT_EQ(co_await net::testing::ReadOnce(*accepted), "error: EOF");
    auto w = co_await (*cc)->Write(net::AsBytes("x"));
    EXPECT_FALSE(w.has_value());
    std::string r = co_await net::testing::ReadOnce(**cc);
    EXPECT_TRUE(r.starts_with("error: ")) << r;
    (void)accepted->Close();
  });
}

// nginx as the reverse proxy in front of the carrier server, the way such
// servers are deployed: proxy_pass with the upgrade headers.
TEST(Websocket, ThroughNginx) {
  if (!peers::Exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx not installed";
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = fs::temp_directory_path() / fmt::format("ws-nginx-{}", getpid());
  fs::create_directories(dir);
  uint16_t front = peers::FreePort();
  boost::asio::io_context io;
  // Port 0 lets the system choose. The listener exists before nginx starts, so a connection from
  // nginx waits in the backlog until it is accepted below.
  boost::asio::ip::tcp::acceptor back(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  uint16_t back_port = back.local_endpoint().port();
  {
    // The block ends the stream's life, which flushes and closes the file before nginx reads it.
    std::ofstream conf(dir / "nginx.conf");
    // nginx runs as a single foreground process, so the process started is the one to stop. All
    // its writable paths lie in the test directory, as the default ones may need more rights.
    // string() is used because streaming a path directly would put quotes around it. Upgrade and
    // Connection are hop-by-hop headers that nginx does not forward by itself, hence the two
    // proxy_set_header lines.
    conf << "worker_processes 1; daemon off; master_process off; pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << ";\n"
         << "events {}\nhttp {\n access_log off;\n"
         << " client_body_temp_path " << dir.string() << "; proxy_temp_path " << dir.string() << ";\n"
         << " fastcgi_temp_path " << dir.string() << "; uwsgi_temp_path " << dir.string()
         << "; scgi_temp_path " << dir.string() << ";\n"
         << " server { listen 127.0.0.1:" << front << ";\n"
         << "  location /ws { proxy_pass http://127.0.0.1:" << back_port << "; proxy_http_version 1.1;\n"
         << "   proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection \"upgrade\"; } } }\n";
  }
  peers::Peer nginx;
  ASSERT_TRUE(nginx.Start({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, front));
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Read before release(), after which the acceptor no longer has a socket to ask.
    auto proto = back.local_endpoint().protocol();
    // back belongs to io, which is never run, so an async accept on it would not complete. The
    // listening socket is released and adopted by an acceptor on this coroutine's executor,
    // keeping its port and its waiting connections.
    auto fd = back.release();
    asio::ip::tcp::acceptor acc(ex, proto, fd);
    auto dial = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), front));
    NIMBRA_CO_ASSERT(dial.has_value());
    WebsocketConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = std::to_string(front);
    cfg.Path = "/ws?ed=2048";
    auto cc = co_await StreamWebsocketConn(task::Context::Background(), *dial, cfg);
    NIMBRA_CO_ASSERT(cc.has_value());
    // More than the 2048 bytes of early data, so the first 2048 travel in the request header and
    // the other 2952 as frames after the upgrade, both through nginx.
    std::string first = Pattern(5000, 9);
    // Has to run beside this coroutine: nginx contacts the back end only when this write has sent
    // the request, and the write ends only when the server below has answered.
    auto wrote = SpawnWrite(*cc, first);
    auto [ec, sock] = co_await acc.async_accept(use_nothrow);
    NIMBRA_CO_ASSERT(!ec);
    auto s = co_await ServeWebsocket(net::NewTcpConn(std::move(sock)), "/ws");
    NIMBRA_CO_ASSERT(s.has_value());
    auto server = *s;
    EXPECT_EQ(co_await ReadText(*server, first.size()), first);
    std::string bulk = Pattern(100000, 5);
    auto sw = SpawnWrite(server, bulk);
    EXPECT_EQ(co_await ReadText(**cc, bulk.size()), bulk);
    co_await sw->done.Wait();
    (void)(*cc)->Close();
    (void)server->Close();
  });
  // nginx is stopped before its directory, with the logs and temporary files, is removed.
  nginx.Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nimbra::vmess
