#include "transport/tailscale/derp.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "common/http1/http1.h"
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
    if (h) EXPECT_EQ(h->len, c.len);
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

// The test plays the relay on a loopback pair: the upgrade, the key, the
// boxed client info (opened with the relay's key), the boxed server info;
// then a ping, a packet from a peer, and a frame past the bound.
TEST(TailscaleRelayClient, HandshakeThenPacketsPingsAndTheBound) {
  Key server_priv = wireguard::NewPrivateKey(), server_pub = wireguard::PublicKey(server_priv);
  Key node_priv = wireguard::NewPrivateKey(), node_pub = wireguard::PublicKey(node_priv);
  Key peer{};
  peer.fill(0x42);
  struct Seen {
    std::string request, client_json, sent, pong;
    std::vector<uint8_t> packet;
    Key src{};
    bool run_failed = false;
  };
  auto seen = task::RunSync<Seen>([&]() -> Task<Seen> {
    Seen s;
    auto [client_end, relay] = co_await socks5::testing::LoopbackPair();
    auto frame = [](uint8_t t, std::vector<uint8_t> body) {
      std::vector<uint8_t> f(5);
      PutHeader(f.data(), t, uint32_t(body.size()));
      f.insert(f.end(), body.begin(), body.end());
      return f;
    };
    auto write = [&](const std::vector<uint8_t>& b) -> Task<void> {
      (void)co_await relay->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(b.data()), b.size()));
    };
    auto read = [&](size_t n) -> Task<std::vector<uint8_t>> {
      std::vector<uint8_t> b(n);
      (void)co_await net::ReadFull(*relay, net::MutableBytes(reinterpret_cast<std::byte*>(b.data()), n));
      co_return b;
    };
    auto relay_side = [&]() -> Task<void> {
      auto head = co_await http1::ReadHead(*relay, 16384);
      s.request = head ? head->text : "";
      std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\nDerp-Public-Key: " +
                         wireguard::KeyToHex(server_pub) + "\r\n\r\n";
      std::vector<uint8_t> resp_bytes(resp.begin(), resp.end());
      co_await write(resp_bytes);
      std::vector<uint8_t> sk(kMagic, kMagic + 8);
      sk.insert(sk.end(), server_pub.begin(), server_pub.end());
      auto sk_frame = frame(kServerKey, sk);
      co_await write(sk_frame);
      auto h = co_await read(5);
      size_t ci_len = ParseHeader(h)->len;
      auto ci = co_await read(ci_len);
      Key from{};
      std::memcpy(from.data(), ci.data(), 32);
      if (from == node_pub) {
        std::string json(ci.size() - 32 - 24 - 16, '\0');
        if (crypto_box_open_easy(reinterpret_cast<uint8_t*>(json.data()), ci.data() + 56, ci.size() - 56, ci.data() + 32,
                                 from.data(), server_priv.data()) == 0)
          s.client_json = json;
      }
      std::string info = R"({"version":2})";
      std::vector<uint8_t> si(24 + 16 + info.size());
      randombytes_buf(si.data(), 24);
      crypto_box_easy(si.data() + 24, reinterpret_cast<const uint8_t*>(info.data()), info.size(), si.data(),
                      node_pub.data(), server_priv.data());
      auto si_frame = frame(kServerInfo, si);
      co_await write(si_frame);
    };
    auto ex = co_await asio::this_coro::executor;
    task::Event handshake_done;
    auto relay_task = [&]() -> Task<void> {
      co_await relay_side();
      handshake_done.Set();
    };
    task::Spawn(ex, relay_task(), "relay side");
    auto c = co_await Client::Connect(client_end, "relay.test", node_priv);
    co_await handshake_done.Wait();
    if (!c) co_return s;
    EXPECT_EQ((*c)->ServerKey(), server_pub);
    std::vector<uint8_t> payload = {1, 2, 3, 4};
    (*c)->Send(peer, payload);
    auto h = co_await read(5);
    size_t sent_len = ParseHeader(h)->len;
    auto sent = co_await read(sent_len);
    s.sent = std::string(1, char(h[0])) + std::string(sent.begin(), sent.end());
    task::Event run_done;
    auto client = *c;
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
    auto ping = frame(kPing, {'p', 'i', 'n', 'g', 'p', 'i', 'n', 'g'});
    co_await write(ping);
    h = co_await read(5);
    size_t pong_len = ParseHeader(h)->len;
    auto pong = co_await read(pong_len);
    if (h[0] == kPong) s.pong.assign(pong.begin(), pong.end());
    std::vector<uint8_t> rp(peer.begin(), peer.end());
    rp.insert(rp.end(), {9, 8, 7});
    auto rp_frame = frame(kRecvPacket, rp);
    co_await write(rp_frame);
    std::vector<uint8_t> huge(5);
    PutHeader(huge.data(), kRecvPacket, uint32_t(kMaxFrame + 1));
    co_await write(huge);
    co_await run_done.Wait();
    co_return s;
  });
  EXPECT_TRUE(seen.request.starts_with("GET /derp HTTP/1.1\r\n")) << seen.request;
  EXPECT_NE(seen.request.find("Upgrade: DERP"), std::string::npos);
  EXPECT_EQ(seen.client_json, R"({"version":2,"CanAckPings":true})");
  std::string want_sent = std::string(1, char(kSendPacket)) + std::string(peer.begin(), peer.end()) + "\x01\x02\x03\x04";
  EXPECT_EQ(seen.sent, want_sent);
  EXPECT_EQ(seen.pong, "pingping");
  EXPECT_EQ(seen.src, peer);
  EXPECT_EQ(seen.packet, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_TRUE(seen.run_failed);
}

// A relay whose 101 announces one key and whose frame carries another is
// not talked to.
TEST(TailscaleRelayClient, AnnouncedKeyMustMatchTheFrame) {
  auto err = task::RunSync<std::string>([&]() -> Task<std::string> {
    auto [client_end, relay] = co_await socks5::testing::LoopbackPair();
    std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nDerp-Public-Key: " + std::string(64, '1') +
                       "\r\n\r\n";
    std::vector<uint8_t> b(resp.begin(), resp.end());
    std::vector<uint8_t> f(5);
    PutHeader(f.data(), kServerKey, 40);
    b.insert(b.end(), f.begin(), f.end());
    b.insert(b.end(), kMagic, kMagic + 8);
    b.resize(b.size() + 32, 0x22);
    (void)co_await relay->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(b.data()), b.size()));
    auto c = co_await Client::Connect(client_end, "relay.test", wireguard::NewPrivateKey());
    co_return c ? std::string() : c.error().Message();
  });
  EXPECT_NE(err.find("differs from its announcement"), std::string::npos) << err;
}

}  // namespace
}  // namespace nimbra::tailscale::derp
