#include "transport/tailscale/disco.h"

#include <gtest/gtest.h>

namespace nimbra::tailscale::disco {
namespace {

net::AddrPort AP(const char* s) { return *net::AddrPort::Parse(s); }

struct Pair {
  Key a_priv = wireguard::NewPrivateKey(), b_priv = wireguard::NewPrivateKey();
  Key a_pub = wireguard::PublicKey(a_priv), b_pub = wireguard::PublicKey(b_priv);
  Shared ab = Precompute(a_priv, b_pub), ba = Precompute(b_priv, a_pub);
};

TEST(TailscaleDisco, MessagesRoundTripThroughTheBox) {
  Pair p;
  Key node{};
  node.fill(5);
  Message ping{kPing, NewTxID(), node, {}, {}};
  Message bare_ping{kPing, NewTxID(), std::nullopt, {}, {}};
  Message pong{kPong, NewTxID(), std::nullopt, AP("192.0.2.1:41641"), {}};
  Message pong6{kPong, NewTxID(), std::nullopt, AP("[2001:db8::1]:7"), {}};
  Message cmm{kCallMeMaybe, {}, std::nullopt, {}, {AP("10.0.0.1:1"), AP("[fd00::2]:2")}};
  for (const auto* m : {&ping, &bare_ping, &pong, &pong6, &cmm}) {
    auto pkt = Seal(p.a_pub, p.ab, *m);
    ASSERT_TRUE(LooksLikeDisco(pkt));
    EXPECT_EQ(Sender(pkt), p.a_pub);
    auto got = Open(p.ba, pkt);
    ASSERT_TRUE(got) << int(m->type);
    EXPECT_EQ(got->type, m->type);
    EXPECT_EQ(got->tx, m->tx);
    EXPECT_EQ(got->node_key, m->node_key);
    EXPECT_EQ(got->src, m->src);
    EXPECT_EQ(got->endpoints, m->endpoints);
    // Only the holder of the right key opens it, and only untouched.
    EXPECT_FALSE(Open(Precompute(wireguard::NewPrivateKey(), p.a_pub), pkt));
    pkt.back() ^= 1;
    EXPECT_FALSE(Open(p.ba, pkt));
  }
}

TEST(TailscaleDisco, DecodeIsLaxAboutLengthStrictAboutShape) {
  std::vector<uint8_t> padded_ping = {kPing, 0};
  padded_ping.resize(2 + 12 + 32 + 100, 0);  // path-MTU padding
  EXPECT_TRUE(Decode(padded_ping));
  struct Case {
    std::vector<uint8_t> plain;
    bool ok;
  } cases[] = {
      {{kPing, 0}, false},
      {{kPong, 0, 1, 2}, false},
      {{kCallMeMaybe, 0}, true},  // no endpoints
      {{4, 0}, false},            // peer-relay types are not ours
      {{kPing}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(Decode(c.plain)), c.ok) << int(c.plain[0]);
  std::vector<uint8_t> many = {kCallMeMaybe, 0};
  many.resize(2 + 18 * (kMaxCallMeMaybe + 10), 0);
  EXPECT_EQ(Decode(many)->endpoints.size(), kMaxCallMeMaybe);
}

// The path rules, with time given by the test.
TEST(TailscaleDiscoPaths, RelayUntilAPongThenUdpWhileTrusted) {
  using std::chrono::milliseconds, std::chrono::seconds;
  Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  PeerPaths p;
  auto r = p.Send(t0);
  EXPECT_TRUE(r.relay);
  EXPECT_FALSE(r.udp);
  EXPECT_FALSE(r.ping);  // nothing to ping
  auto ep1 = AP("192.0.2.1:1"), ep2 = AP("192.0.2.2:2");
  p.SetMapEndpoints({ep1, ep2, AP("[fe80::1]:3"), AP("0.0.0.0:4")});
  r = p.Send(t0);
  EXPECT_TRUE(r.relay && r.ping);
  auto due = p.DuePings(t0);
  ASSERT_EQ(due.size(), 2u);  // link-local and unspecified are skipped
  EXPECT_TRUE(p.DuePings(t0 + seconds(4)).empty());
  // A pong from elsewhere than the ping went, or of an unknown
  // transaction, proves nothing.
  EXPECT_FALSE(p.OnPong(due[0].second, ep2, t0));
  EXPECT_FALSE(p.OnPong(NewTxID(), ep1, t0));
  auto t1 = t0 + milliseconds(40);
  EXPECT_TRUE(p.OnPong(due[0].second, ep1, t1));
  EXPECT_FALSE(p.OnPong(due[0].second, ep1, t1));  // used once
  r = p.Send(t1);
  EXPECT_FALSE(r.relay);
  ASSERT_TRUE(r.udp);
  EXPECT_EQ(*r.udp, ep1);
  // A slower path does not replace the trusted one; a faster one does.
  EXPECT_FALSE(p.OnPong(due[1].second, ep2, t0 + milliseconds(50)));
  EXPECT_EQ(*p.Best(), ep1);
  auto t5 = t0 + seconds(5);
  auto again = p.DuePings(t5);
  ASSERT_EQ(again.size(), 2u);
  auto to2 = again[0].first == ep2 ? again[0] : again[1];
  EXPECT_TRUE(p.OnPong(to2.second, ep2, t5 + milliseconds(10)));
  EXPECT_EQ(*p.Best(), ep2);
  // Heartbeats go to the best path every 3 s and renew its trust.
  auto t6 = t5 + milliseconds(20);
  auto hb = p.Heartbeat(t6);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->first, ep2);
  EXPECT_FALSE(p.Heartbeat(t6 + seconds(2)));
  auto t7 = t6 + milliseconds(15);
  p.OnPong(hb->second, ep2, t7);
  EXPECT_TRUE(p.Trusted(t7 + seconds(6)));
  // Trust lapses 6.5 s after the last pong: both ways and a new round.
  auto t8 = t7 + milliseconds(6500);
  r = p.Send(t8);
  EXPECT_TRUE(r.relay && r.ping);
  EXPECT_EQ(*r.udp, ep2);
  // A pong later than the ping timeout is ignored.
  auto late = p.DuePings(t8);
  ASSERT_FALSE(late.empty());
  EXPECT_FALSE(p.OnPong(late[0].second, late[0].first, t8 + seconds(6)));
}

TEST(TailscaleDiscoPaths, CallMeMaybeAndPingSourcesAreCandidates) {
  Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  PeerPaths p;
  p.SetMapEndpoints({AP("192.0.2.1:1")});
  EXPECT_EQ(p.DuePings(t0).size(), 1u);
  // A call-me-maybe asks for pings at once, to its endpoints too.
  p.SetCallMeMaybe({AP("198.51.100.1:9"), AP("192.0.2.1:1")});
  EXPECT_EQ(p.DuePings(t0 + std::chrono::seconds(1)).size(), 2u);
  p.AddPingSource(AP("203.0.113.5:5"));
  auto due = p.DuePings(t0 + std::chrono::seconds(2));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, AP("203.0.113.5:5"));
  // Ping sources are bounded.
  for (int i = 0; i < 100; i++) p.AddPingSource(net::AddrPort(asio::ip::make_address("10.1.0.1"), uint16_t(1000 + i)));
  EXPECT_LE(p.DuePings(t0 + std::chrono::seconds(30), true).size(), kMaxCandidates);
}

}  // namespace
}  // namespace nimbra::tailscale::disco
