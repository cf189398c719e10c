#include "transport/tailscale/derp.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "common/http1/http1.h"
#include "common/net/test_util.h"
#include "common/socks5/testing/loopback.h"
#include "common/task/spawn.h"

namespace nimbra::tailscale::derp {
namespace {

TEST(TailscaleRelayFrames, HeadersAreBigEndianAndBounded) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t max;
    bool ok;
    uint32_t len;
  } cases[] = {
      {{kRecvPacket, 0, 0, 1, 0}, kMaxFrame, true, 256},
      {{kKeepAlive, 0, 0, 0, 0}, kMaxFrame, true, 0},
      {{kRecvPacket, 0, 0x10, 0, 0}, kMaxFrame, true, 1 << 20},
      {{kRecvPacket, 0, 0x10, 0, 1}, kMaxFrame, false, 0},
      {{kServerKey, 0, 0, 4, 1}, kMaxServerKeyFrame, false, 0},
      {{kRecvPacket, 0, 0}, kMaxFrame, false, 0},
  };
  for (const auto& c : cases) {
    auto h = ParseHeader(c.bytes, c.max);
    ASSERT_EQ(bool(h), c.ok) << int(c.bytes.size());
    if (h) {
      EXPECT_EQ(h->len, c.len);
    }
  }
  uint8_t out[5];
  PutHeader(out, kSendPacket, 0x01020304);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{4, 1, 2, 3, 4}));
}

TEST(TailscaleRelayFrames, EventsOfTheServerFrames) {
  std::vector<uint8_t> pkt(32 + 3, 7);
  pkt[0] = 9;
  auto e = ParseFrame(kRecvPacket, pkt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Event::kPacket);
  EXPECT_EQ(e->peer[0], 9);
  EXPECT_EQ(e->data.size(), 3u);
  std::vector<uint8_t> gone(33, 1);
  e = ParseFrame(kPeerGone, gone);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Event::kPeerGone);
  EXPECT_EQ(e->reason, 1);
  std::vector<uint8_t> restart = {0, 0, 1, 0, 0, 0, 0, 2};
  e = ParseFrame(kRestarting, restart);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reconnect_ms, 256u);
  EXPECT_EQ(e->try_for_ms, 2u);
  EXPECT_EQ(ParseFrame(0x7f, {})->kind, Event::kIgnored);
  // Short payloads of the fixed layouts fail.
  for (uint8_t t : {uint8_t(kRecvPacket), uint8_t(kPeerGone), uint8_t(kPing), uint8_t(kRestarting)})
    EXPECT_FALSE(ParseFrame(t, std::vector<uint8_t>(7, 0))) << int(t);
}

TEST(TailscaleRelayFrames, ServerKeyNeedsTheMagic) {
  std::vector<uint8_t> p(kMagic, kMagic + 8);
  p.resize(8 + 32 + 5, 0xab);  // later bytes are ignored
  auto k = ParseServerKey(p);
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[31], 0xab);
  p[3] = 'X';
  EXPECT_FALSE(ParseServerKey(p));
  EXPECT_FALSE(ParseServerKey(std::vector<uint8_t>(kMagic, kMagic + 8)));
}

// The relay the tests play on a loopback pair: frames, raw bytes both ways,
// and its side of the handshake (the upgrade, its key, the client's info
// opened with the relay's key, its own info boxed to the client).
std::vector<uint8_t> Frame(uint8_t t, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f(5);
  PutHeader(f.data(), t, uint32_t(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

Task<void> WriteBytes(net::ConnPtr c, std::vector<uint8_t> b) {
  (void)co_await c->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(b.data()), b.size()));
}

Task<std::vector<uint8_t>> ReadBytes(net::ConnPtr c, size_t n) {
  std::vector<uint8_t> b(n);
  (void)co_await net::ReadFull(*c, net::MutableBytes(reinterpret_cast<std::byte*>(b.data()), n));
  co_return b;
}

struct RelaySeen {
  std::string request, client_json;
};

Task<RelaySeen> RelayHandshake(net::ConnPtr relay, Key server_priv, Key node_pub) {
  RelaySeen s;
  Key server_pub = wireguard::PublicKey(server_priv);
  auto head = co_await http1::ReadHead(*relay, 16384);
  s.request = head ? head->text : "";
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\nDerp-Public-Key: " +
                     wireguard::KeyToHex(server_pub) + "\r\n\r\n";
  co_await WriteBytes(relay, std::vector<uint8_t>(resp.begin(), resp.end()));
  std::vector<uint8_t> sk;
  sk.reserve(8 + server_pub.size());
  sk.insert(sk.end(), kMagic, kMagic + 8);
  sk.insert(sk.end(), server_pub.begin(), server_pub.end());
  co_await WriteBytes(relay, Frame(kServerKey, sk));
  auto h = co_await ReadBytes(relay, 5);
  auto ci_head = ParseHeader(h);
  size_t ci_len = ci_head ? ci_head->len : 0;
  auto ci = co_await ReadBytes(relay, ci_len);
  Key from{};
  if (ci.size() >= 32 + 24 + 16) std::memcpy(from.data(), ci.data(), 32);
  if (from == node_pub) {
    std::string json(ci.size() - 32 - 24 - 16, '\0');
    if (crypto_box_open_easy(reinterpret_cast<uint8_t*>(json.data()), ci.data() + 56, ci.size() - 56, ci.data() + 32,
                             from.data(), server_priv.data()) == 0)
      s.client_json = json;
  }
  std::string info = R"({"version":2})";
  std::vector<uint8_t> si(24 + 16 + info.size());
  randombytes_buf(si.data(), 24);
  if (crypto_box_easy(si.data() + 24, reinterpret_cast<const uint8_t*>(info.data()), info.size(), si.data(),
                      node_pub.data(), server_priv.data()) != 0)
    si.clear();
  co_await WriteBytes(relay, Frame(kServerInfo, si));
  co_return s;
}

// A client connected to the test's relay: the handshake done, the relay's
// end of the loopback pair to go on with.
struct Link {
  std::shared_ptr<Client> client;
  net::ConnPtr relay;
  RelaySeen seen;
  Key server_pub{};
};

Task<std::optional<Link>> ConnectToTestRelay(Key node_priv) {
  Key server_priv = wireguard::NewPrivateKey();
  auto [client_end, relay] = co_await socks5::testing::LoopbackPair();
  auto ex = co_await asio::this_coro::executor;
  task::Event handshake_done;
  Link link;
  link.relay = relay;
  link.server_pub = wireguard::PublicKey(server_priv);
  auto relay_task = [](net::ConnPtr relay, Key server_priv, Key node_pub, RelaySeen* out,
                       task::Event done) -> Task<void> {
    *out = co_await RelayHandshake(relay, server_priv, node_pub);
    done.Set();
  };
  task::Spawn(ex, relay_task(relay, server_priv, wireguard::PublicKey(node_priv), &link.seen, handshake_done),
              "relay side");
  auto c = co_await Client::Connect(client_end, "relay.test", node_priv);
  co_await handshake_done.Wait();
  if (!c) {
    ADD_FAILURE() << "connect: " << c.error().Message();
    co_return std::nullopt;
  }
  link.client = *c;
  co_return link;
}

// The handshake, then a ping, a packet from a peer, and a frame past the
// bound.
TEST(TailscaleRelayClient, HandshakeThenPacketsPingsAndTheBound) {
  Key node_priv = wireguard::NewPrivateKey();
  Key peer{};
  peer.fill(0x42);
  struct Seen {
    RelaySeen handshake;
    std::string sent, pong;
    std::vector<uint8_t> packet;
    Key src{};
    bool server_key_matches = false;
    bool run_failed = false;
  };
  auto seen = task::RunSync<Seen>([&]() -> Task<Seen> {
    Seen s;
    auto link = co_await ConnectToTestRelay(node_priv);
    if (!link) co_return s;
    s.handshake = link->seen;
    s.server_key_matches = link->client->ServerKey() == link->server_pub;
    auto relay = link->relay;
    std::vector<uint8_t> payload = {1, 2, 3, 4};
    link->client->Send(peer, payload);
    auto h = co_await ReadBytes(relay, 5);
    size_t sent_len = ParseHeader(h)->len;
    auto sent = co_await ReadBytes(relay, sent_len);
    s.sent = std::string(1, char(h[0])) + std::string(sent.begin(), sent.end());
    auto ex = co_await asio::this_coro::executor;
    task::Event run_done;
    auto client = link->client;
    auto run = [&]() -> Task<void> {
      Client::OnPacket on_packet = [&](const Key& src, std::span<uint8_t> p) {
        s.src = src;
        s.packet.assign(p.begin(), p.end());
      };
      Client::OnGone on_gone = [](const Key&) {};
      auto r = co_await client->Run(on_packet, on_gone, std::chrono::seconds(10));
      s.run_failed = !r;
      run_done.Set();
    };
    task::Spawn(ex, run(), "client run");
    // (A braced list inside a co_await expression trips GCC's coroutine lowering.)
    std::vector<uint8_t> ping = {'p', 'i', 'n', 'g', 'p', 'i', 'n', 'g'};
    co_await WriteBytes(relay, Frame(kPing, ping));
    h = co_await ReadBytes(relay, 5);
    size_t pong_len = ParseHeader(h)->len;
    auto pong = co_await ReadBytes(relay, pong_len);
    if (h[0] == kPong) s.pong.assign(pong.begin(), pong.end());
    std::vector<uint8_t> rp(peer.begin(), peer.end());
    rp.insert(rp.end(), {9, 8, 7});
    co_await WriteBytes(relay, Frame(kRecvPacket, rp));
    std::vector<uint8_t> huge(5);
    PutHeader(huge.data(), kRecvPacket, uint32_t(kMaxFrame + 1));
    co_await WriteBytes(relay, huge);
    co_await run_done.Wait();
    co_return s;
  });
  EXPECT_TRUE(seen.handshake.request.starts_with("GET /derp HTTP/1.1\r\n")) << seen.handshake.request;
  EXPECT_NE(seen.handshake.request.find("Upgrade: DERP"), std::string::npos);
  EXPECT_EQ(seen.handshake.client_json, R"({"version":2,"CanAckPings":true})");
  EXPECT_TRUE(seen.server_key_matches);
  std::string want_sent = std::string(1, char(kSendPacket)) + std::string(peer.begin(), peer.end()) + "\x01\x02\x03\x04";
  EXPECT_EQ(seen.sent, want_sent);
  EXPECT_EQ(seen.pong, "pingping");
  EXPECT_EQ(seen.src, peer);
  EXPECT_EQ(seen.packet, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_TRUE(seen.run_failed);
}

// What a Run against the test's relay came to.
struct RunOutcome {
  bool connected = false;
  bool ended = false;            // Run returned (within the hang guard)
  std::string error;             // Run's error, empty when it succeeded
  bool relay_saw_close = false;  // the relay read the end of the client's stream
};

// The relay's part after the handshake: given its end and the event Run
// sets when it returns; true when it closed its end itself.
using RelayPart = std::function<Task<bool>(net::ConnPtr relay, task::Event run_done)>;

// Runs the client with the given silence against `part`.
RunOutcome RunAgainst(std::chrono::steady_clock::duration silence, RelayPart part) {
  return task::RunSync<RunOutcome>([&]() -> Task<RunOutcome> {
    using namespace std::chrono_literals;
    RunOutcome o;
    auto link = co_await ConnectToTestRelay(wireguard::NewPrivateKey());
    if (!link) co_return o;
    o.connected = true;
    auto ex = co_await asio::this_coro::executor;
    task::Event run_done, part_done;
    bool relay_closed = false;
    auto run = [](std::shared_ptr<Client> c, std::chrono::steady_clock::duration silence, RunOutcome* o,
                  task::Event done) -> Task<void> {
      auto r = co_await c->Run([](const Key&, std::span<uint8_t>) {}, [](const Key&) {}, silence);
      o->error = r ? "" : r.error().Message();
      done.Set();
    };
    auto play = [](RelayPart* part, net::ConnPtr relay, task::Event run_done, bool* closed,
                   task::Event done) -> Task<void> {
      *closed = co_await (*part)(relay, run_done);
      done.Set();
    };
    task::Spawn(ex, run(link->client, silence, &o, run_done), "client run");
    task::Spawn(ex, play(&part, link->relay, run_done, &relay_closed, part_done), "relay part");
    // A hang guard, not a measure: past it the client is closed so that the
    // test ends (and fails).
    o.ended = co_await net::testing::WaitFor(run_done, 60s);
    if (!o.ended) {
      link->client->Close();
      co_await run_done.Wait();
    }
    co_await part_done.Wait();
    if (!relay_closed) {
      // The client's Close reaches the relay as the end of the stream.
      (void)link->relay->SetReadDeadline(net::Clock::now() + 60s);
      std::byte b[16];
      auto r = co_await link->relay->Read(b);
      o.relay_saw_close = !r && r.error().Is(ErrEOF);
      (void)link->relay->Close();
    }
    co_return o;
  });
}

// A relay that completes the handshake and then sends nothing, not even a
// keep-alive, is taken as dead once the silence passes: Run ends by itself
// with a timeout and closes the connection.
TEST(TailscaleRelayClient, SilentRelayEndsRun) {
  auto o = RunAgainst(std::chrono::milliseconds(100), [](net::ConnPtr, task::Event run_done) -> Task<bool> {
    co_await run_done.Wait();  // silent, the connection held open
    co_return false;
  });
  ASSERT_TRUE(o.connected);
  EXPECT_TRUE(o.ended);
  EXPECT_NE(o.error.find(Error(ErrTimeout).Message()), std::string::npos) << o.error;
  EXPECT_TRUE(o.relay_saw_close);
}

// Keep-alives more often than the silence keep Run going over several
// silences; it ends only once the relay closes, and not with a timeout.
TEST(TailscaleRelayClient, KeepAlivesHoldTheConnection) {
  const auto silence = std::chrono::seconds(2);
  auto ended_early = std::make_shared<bool>(false);
  auto o = RunAgainst(silence, [silence, ended_early](net::ConnPtr relay, task::Event run_done) -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    // Three silences' worth of keep-alives, one every twentieth of it.
    auto until = std::chrono::steady_clock::now() + 3 * silence;
    const auto keep_alive = Frame(kKeepAlive, {});
    while (std::chrono::steady_clock::now() < until && !run_done.IsSet()) {
      co_await WriteBytes(relay, keep_alive);
      asio::steady_timer t(ex, silence / 20);
      co_await t.async_wait(use_nothrow);
    }
    *ended_early = run_done.IsSet();
    (void)relay->Close();
    co_return true;
  });
  ASSERT_TRUE(o.connected);
  EXPECT_FALSE(*ended_early) << o.error;
  EXPECT_TRUE(o.ended);
  EXPECT_FALSE(o.error.empty());
  EXPECT_EQ(o.error.find(Error(ErrTimeout).Message()), std::string::npos) << o.error;
}

// The error of a handshake with a relay that answers the upgrade with the
// extra header lines `announce`, then sends a server key of 32 `key` bytes.
std::string HandshakeError(const std::string& announce, uint8_t key) {
  return task::RunSync<std::string>([&]() -> Task<std::string> {
    auto [client_end, relay] = co_await socks5::testing::LoopbackPair();
    std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\n" + announce + "\r\n";
    std::vector<uint8_t> b(resp.begin(), resp.end());
    std::vector<uint8_t> f(5);
    PutHeader(f.data(), kServerKey, 40);
    b.insert(b.end(), f.begin(), f.end());
    b.insert(b.end(), kMagic, kMagic + 8);
    b.resize(b.size() + 32, key);
    (void)co_await relay->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(b.data()), b.size()));
    auto c = co_await Client::Connect(client_end, "relay.test", wireguard::NewPrivateKey());
    co_return c ? std::string() : c.error().Message();
  });
}

// A relay whose 101 announces one key and whose frame carries another is
// not talked to.
TEST(TailscaleRelayClient, AnnouncedKeyMustMatchTheFrame) {
  auto err = HandshakeError("Derp-Public-Key: " + std::string(64, '1') + "\r\n", 0x22);
  EXPECT_NE(err.find("differs from its announcement"), std::string::npos) << err;
}

// A relay key of low order (all zero here) gives no shared secret: the box
// of the client's info cannot be sealed, and the handshake stops there
// rather than send the relay an unsealed box.
TEST(TailscaleRelayClient, KeyWithoutSharedSecretIsRefused) {
  auto err = HandshakeError("", 0x00);
  EXPECT_NE(err.find("box client info"), std::string::npos) << err;
}

}  // namespace
}  // namespace nimbra::tailscale::derp
