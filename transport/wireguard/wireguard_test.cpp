#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "transport/wireguard/device.h"
#include "transport/wireguard/noise.h"

namespace nimbra::wireguard {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// First in its suite, before anything else here touches libsodium: the
// data path must run the library's vector code, which it only chooses once
// initialised (sodium_init answers 1 when that already happened).
TEST(Noise, SealingReadiesLibsodiumsVectorCode) {
  Key k{};
  uint8_t tag[kTagSize];
  Seal(k, 0, {}, tag);
  EXPECT_EQ(sodium_init(), 1);
}

// Short messages and full packets are sealed by different code: both must
// give what the reference (libsodium's own calls) gives, open what it
// seals, in place too, and refuse a message with one bit changed.
TEST(Noise, AeadAgreesWithTheReferenceAtEverySize) {
  Key key = NewPrivateKey();
  const uint64_t counter = 0x0102030405060708ull;
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
  const std::string ad_text = "associated";
  for (size_t len : {size_t(0), size_t(15), size_t(1023), size_t(1024), size_t(1380), size_t(65519)}) {
    for (bool with_ad : {false, true}) {
      SCOPED_TRACE(testing::Message() << len << (with_ad ? " with ad" : ""));
      Bytes ad = with_ad ? Bytes(reinterpret_cast<const uint8_t*>(ad_text.data()), ad_text.size()) : Bytes();
      std::vector<uint8_t> plain(len);
      for (size_t i = 0; i < len; i++) plain[i] = uint8_t(i * 7 + 1);
      std::vector<uint8_t> ours(len + kTagSize), ref(len + kTagSize);
      Seal(key, counter, plain, ours.data(), ad);
      unsigned long long n = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(ref.data(), &n, plain.data(), len, ad.data(), ad.size(), nullptr,
                                                nonce, key.data());
      EXPECT_EQ(ours, ref);
      // Opened in place, as the device opens what arrives.
      std::vector<uint8_t> got = ref;
      ASSERT_TRUE(Open(key, counter, got, got.data(), ad));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), got.begin()));
      for (size_t at : {size_t(0), len / 2, len + kTagSize - 1}) {
        if (at >= ref.size()) continue;
        std::vector<uint8_t> bad = ref;
        bad[at] ^= 0x10;
        std::vector<uint8_t> out(len);
        EXPECT_FALSE(Open(key, counter, bad, out.data(), ad)) << "bit changed at " << at;
      }
      std::vector<uint8_t> out(len);
      EXPECT_FALSE(Open(key, counter + 1, ref, out.data(), ad));
    }
  }
}

TEST(Noise, PrimitivesMatchTheirStandards) {
  // BLAKE2s-256 of "abc" (RFC 7693).
  std::string abc = "abc";
  auto h = Hash({Bytes(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())});
  EXPECT_EQ(KeyToHex(h), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // X25519 base point multiplication (RFC 7748, Alice).
  auto priv = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  ASSERT_TRUE(priv);
  EXPECT_EQ(KeyToHex(PublicKey(*priv)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Base64 keys as `wg` writes them.
  auto b = KeyFromBase64(KeyToBase64(*priv));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *priv);
  EXPECT_FALSE(KeyFromBase64("c2hvcnQ="));
  EXPECT_FALSE(KeyFromHex("abcd"));
}

// An IPv4/UDP packet from src to dst (last octets of 10.0.0.x) with a payload.
std::vector<uint8_t> Packet(uint8_t src, uint8_t dst, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  p[8] = 64, p[9] = 17;
  p[12] = 10, p[15] = src;
  p[16] = 10, p[19] = dst;
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

// Two devices joined by a queue of messages the test delivers.
struct Pair {
  struct Wire {
    int to;  // 0 = a, 1 = b
    std::vector<uint8_t> msg;
  };
  std::deque<Wire> wire;
  std::vector<std::vector<uint8_t>> got[2];
  std::vector<std::vector<uint8_t>> sent[2];  // every message each side sent
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::shared_ptr<Device> dev[2];
  Key priv[2];
  net::AddrPort addr[2] = {net::AddrPort(*net::ParseIP("192.0.2.1"), 1000),
                           net::AddrPort(*net::ParseIP("192.0.2.2"), 2000)};
  // With a placeholder, b knows a by it whatever a's source address.
  std::optional<net::AddrPort> placeholder;
  std::vector<net::AddrPort> sent_to[2];

  explicit Pair(bool amnezia = false, std::optional<net::AddrPort> ph = std::nullopt, uint32_t mtu = 1408)
      : placeholder(ph) {
    for (int i = 0; i < 2; i++) {
      priv[i] = NewPrivateKey();
      DeviceOptions o;
      o.amnezia = amnezia;
      o.mtu = mtu;
      o.now = [this] { return now; };
      o.send = [this, i](std::span<uint8_t> m, const net::AddrPort& to) {
        sent[i].emplace_back(m.begin(), m.end());
        sent_to[i].push_back(to);
        wire.push_back({to == addr[0] || (placeholder && to == *placeholder) ? 0 : 1,
                        std::vector<uint8_t>(m.begin(), m.end())});
      };
      if (i == 1 && placeholder)
        o.endpoint_of = [this](const Key& peer, const net::AddrPort&) {
          return peer == PublicKey(priv[0]) ? *placeholder : net::AddrPort();
        };
      o.deliver = [this, i](std::span<uint8_t> p) { got[i].emplace_back(p.begin(), p.end()); };
      dev[i] = Device::New(o);
    }
  }
  std::string Conf(int i, const std::string& extra, bool endpoint) {
    int o = 1 - i;
    std::string s = "private_key=" + KeyToHex(priv[i]) + "\n" + extra + "public_key=" + KeyToHex(PublicKey(priv[o])) +
                    "\nallowed_ip=10.0.0." + std::to_string(o + 1) + "/32\n";
    if (endpoint) s += "endpoint=" + addr[o].String() + "\n";
    return s;
  }
  void Pump() {
    while (!wire.empty()) {
      auto w = std::move(wire.front());
      wire.pop_front();
      dev[w.to]->Receive(w.msg, addr[1 - w.to]);
    }
  }
};

TEST(Device, HandshakeAndDataBothWays) {
  Pair p;
  ASSERT_TRUE(p.dev[0]->IpcSet(p.Conf(0, "", true)));
  ASSERT_TRUE(p.dev[1]->IpcSet(p.Conf(1, "", false)));
  auto out = Packet(1, 2, "hello");
  p.dev[0]->Send(out);
  ASSERT_EQ(p.sent[0].size(), 1u);
  EXPECT_EQ(p.sent[0][0].size(), kInitiationSize);
  EXPECT_EQ(p.sent[0][0][0], kTypeInitiation);
  p.Pump();
  // Initiation, response, then the staged packet; the responder knows the
  // initiator's endpoint from its packets.
  ASSERT_EQ(p.got[1].size(), 1u);
  EXPECT_EQ(p.got[1][0], out);
  EXPECT_TRUE(p.dev[0]->HasSession(PublicKey(p.priv[1])));
  auto back = Packet(2, 1, "world!");
  p.dev[1]->Send(back);
  p.Pump();
  ASSERT_EQ(p.got[0].size(), 1u);
  EXPECT_EQ(p.got[0][0], back);
  // Transport messages pad to 16 bytes.
  EXPECT_EQ((p.sent[1].back().size() - kKeepaliveSize) % 16, 0u);
}

// A packet of a multiple of 16 bytes, or one that padding would take past
// the MTU, is sealed as it lies; any other is padded first. Either way the
// peer gets exactly the packet, and the message has the padded length.
TEST(Device, PaddingAroundTheMtu) {
  constexpr uint32_t kMtu = 1380;  // not a multiple of 16
  Pair p(false, std::nullopt, kMtu);
  ASSERT_TRUE(p.dev[0]->IpcSet(p.Conf(0, "", true)));
  ASSERT_TRUE(p.dev[1]->IpcSet(p.Conf(1, "", false)));
  p.dev[0]->Send(Packet(1, 2, "hello"));
  p.Pump();
  ASSERT_EQ(p.got[1].size(), 1u);
  struct Case {
    size_t len, wire;  // IP packet, padded body
  };
  for (Case c : {Case{32, 32}, Case{33, 48}, Case{1376, 1376}, Case{1377, 1380}, Case{1379, 1380},
                 Case{kMtu, kMtu}}) {
    SCOPED_TRACE(c.len);
    auto out = Packet(1, 2, std::string(c.len - 28, 'x'));
    p.dev[0]->Send(out);
    ASSERT_FALSE(p.sent[0].empty());
    EXPECT_EQ(p.sent[0].back().size(), kKeepaliveSize + c.wire);
    p.Pump();
    ASSERT_FALSE(p.got[1].empty());
    EXPECT_EQ(p.got[1].back(), out);
  }
}

// The owner may keep its own name for a peer: the responder answers and
// sends to the placeholder, not to the address the messages came from.
TEST(Device, EndpointHookNamesThePeer) {
  Pair p(false, net::AddrPort(*net::ParseIP("100::7"), 1));
  ASSERT_TRUE(p.dev[0]->IpcSet(p.Conf(0, "", true)));
  ASSERT_TRUE(p.dev[1]->IpcSet(p.Conf(1, "", false)));
  p.dev[0]->Send(Packet(1, 2, "hello"));
  p.Pump();
  p.dev[1]->Send(Packet(2, 1, "back"));
  p.Pump();
  ASSERT_EQ(p.got[0].size(), 1u);
  ASSERT_FALSE(p.sent_to[1].empty());
  for (const auto& to : p.sent_to[1]) EXPECT_EQ(to, *p.placeholder);
}

TEST(Device, WrongKeysAndForgedSourcesGoNowhere) {
  {
    Pair p;
    ASSERT_TRUE(p.dev[0]->IpcSet(p.Conf(0, "", true)));
    // The responder expects another initiator key.
    std::string conf = "private_key=" + KeyToHex(p.priv[1]) + "\npublic_key=" + KeyToHex(PublicKey(NewPrivateKey())) +
                       "\nallowed_ip=10.0.0.1/32\n";
    ASSERT_TRUE(p.dev[1]->IpcSet(conf));
    p.dev[0]->Send(Packet(1, 2, "x"));
    p.Pump();
    EXPECT_TRUE(p.got[1].empty());
    EXPECT_TRUE(p.sent[1].empty());  // no answer at all
  }
  {
    Pair p;
    ASSERT_TRUE(p.dev[0]->IpcSet(p.Conf(0, "", true) + "allowed_ip=10.0.0.9/32\n"));
    ASSERT_TRUE(p.dev[1]->IpcSet(p.Conf(1, "", false)));
    p.dev[0]->Send(Packet(1, 2, "ok"));
    p.Pump();
    ASSERT_EQ(p.got[1].size(), 1u);
    // The responder routes by its allowed addresses: a source 10.0.0.7 is
    // not the initiator's, so it is dropped.
    p.dev[0]->Send(Packet(7, 2, "forged"));
    p.Pump();
    EXPECT_EQ(p.got[1].size(), 1u);
    // A message delivered twice is taken once.
    p.dev[0]->Send(Packet(1, 2, "once"));
    auto copy = p.wire.back().msg;
    p.Pump();
    p.dev[1]->Receive(copy, p.addr[0]);
    EXPECT_EQ(p.got[1].size(), 2u);
  }
}

TEST(Device, TimersRetryKeepAliveAndRekey) {
  Pair p;
  ASSERT_TRUE(p.dev[0]->IpcSet(p.Conf(0, "", true)));
  ASSERT_TRUE(p.dev[1]->IpcSet(p.Conf(1, "", false)));
  p.dev[0]->Send(Packet(1, 2, "lost"));
  p.wire.clear();  // the first initiation is lost
  p.now += std::chrono::seconds(4);
  p.dev[0]->Tick();
  EXPECT_EQ(p.sent[0].size(), 1u);
  p.now += std::chrono::seconds(2);  // past 5 s and any jitter
  p.dev[0]->Tick();
  ASSERT_EQ(p.sent[0].size(), 2u);
  EXPECT_EQ(p.sent[0][1].size(), kInitiationSize);
  p.Pump();
  ASSERT_EQ(p.got[1].size(), 1u);  // the staged packet survived the retry
  // Data received and nothing sent back for 10 s: a keepalive goes out.
  size_t before = p.sent[1].size();
  p.now += std::chrono::seconds(11);
  p.dev[1]->Tick();
  ASSERT_EQ(p.sent[1].size(), before + 1);
  EXPECT_EQ(p.sent[1].back().size(), kKeepaliveSize);
  p.Pump();
  // After 120 s the initiator's next packet also starts a new handshake.
  p.now += std::chrono::seconds(121);
  size_t inits = 0;
  p.dev[0]->Send(Packet(1, 2, "fresh"));
  for (auto& m : p.sent[0]) inits += m.size() == kInitiationSize;
  EXPECT_EQ(inits, 3u);
  p.Pump();
  EXPECT_EQ(p.got[1].back(), Packet(1, 2, "fresh"));
  p.dev[1]->Send(Packet(2, 1, "after rekey"));
  p.Pump();
  ASSERT_FALSE(p.got[0].empty());
  EXPECT_EQ(p.got[0].back(), Packet(2, 1, "after rekey"));
}

TEST(Device, ConfigurationText) {
  Pair p;
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"listen_port=0\n", true},
      {"bogus=1\n", false},
      {"private_key=zz\n", false},
      {"jc=3\n", false},  // AmneziaWG keys only on an AmneziaWG device
      {"public_key=0000000000000000000000000000000000000000000000000000000000000001\nallowed_ip=10.1.0.0/16\n"
       "persistent_keepalive_interval=25\nprotocol_version=1\n",
       true},
      {"public_key=0000000000000000000000000000000000000000000000000000000000000001\nallowed_ip=nope\n", false},
      {"public_key=0000000000000000000000000000000000000000000000000000000000000002\nupdate_only=true\n", true},
      {"public_key=0000000000000000000000000000000000000000000000000000000000000001\nremove=true\n", true},
  };
  ASSERT_TRUE(p.dev[0]->IpcSet("private_key=" + KeyToHex(p.priv[0]) + "\n"));
  for (const auto& c : cases) EXPECT_EQ(bool(p.dev[0]->IpcSet(c.text)), c.ok) << c.text;
  // update_only never adds a peer; remove took the one added.
  EXPECT_EQ(p.dev[0]->PeerCount(), 0u);
}

// The shapes AmneziaWG puts on the wire: junk packets of jmin..jmax bytes
// before each initiation, s1..s4 random bytes before the four message
// kinds, h1..h4 in the type field.
TEST(Device, AmneziaShapes) {
  Pair p(true);
  std::string obf = "jc=3\njmin=10\njmax=20\ns1=15\ns2=20\ns4=8\nh1=1111\nh2=2222\nh3=3333\nh4=4000-4010\n"
                    "i1=<b 0xc0ffee><r 4><c><t>\nj1=<b 0x00>\nitime=60\n";
  ASSERT_TRUE(p.dev[0]->IpcSet(p.Conf(0, obf, true)));
  ASSERT_TRUE(p.dev[1]->IpcSet(p.Conf(1, obf, false)));
  p.dev[0]->Send(Packet(1, 2, "hidden"));
  ASSERT_EQ(p.sent[0].size(), 5u);
  EXPECT_EQ(p.sent[0][0].size(), 3u + 4 + 4 + 4);
  EXPECT_EQ(Hex("c0ffee"), std::vector<uint8_t>(p.sent[0][0].begin(), p.sent[0][0].begin() + 3));
  for (int i = 1; i <= 3; i++) {
    EXPECT_GE(p.sent[0][i].size(), 10u);
    EXPECT_LE(p.sent[0][i].size(), 20u);
  }
  auto& init = p.sent[0][4];
  ASSERT_EQ(init.size(), 15 + kInitiationSize);
  EXPECT_EQ(Get32(init.data() + 15), 1111u);
  p.Pump();
  ASSERT_EQ(p.got[1].size(), 1u);
  auto& resp = p.sent[1][0];
  ASSERT_EQ(resp.size(), 20 + kResponseSize);
  EXPECT_EQ(Get32(resp.data() + 20), 2222u);
  ASSERT_GT(p.sent[0].size(), 5u);
  for (size_t i = 5; i < p.sent[0].size(); i++) {
    auto& m = p.sent[0][i];
    ASSERT_GE(m.size(), 8 + kKeepaliveSize);
    uint32_t t = Get32(m.data() + 8);
    EXPECT_TRUE(t >= 4000 && t <= 4010) << t;
  }
  // A plain WireGuard device with the same keys understands none of it.
  Pair plain;
  ASSERT_TRUE(plain.dev[1]->IpcSet(p.Conf(1, "", false)));
  for (auto& m : p.sent[0]) plain.dev[1]->Receive(m, plain.addr[0]);
  EXPECT_TRUE(plain.sent[1].empty());
}

// An IP header (v4 or v6 by the address) to dst, enough to be routed.
std::vector<uint8_t> To(const std::string& dst) {
  auto ip = *net::ParseIP(dst);
  if (ip.is_v4()) {
    std::vector<uint8_t> p(28);
    p[0] = 0x45, p[3] = 28, p[8] = 64, p[9] = 17;
    auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.begin() + 16);
    return p;
  }
  std::vector<uint8_t> p(48);
  p[0] = 0x60, p[5] = 8, p[6] = 17, p[7] = 64;
  auto b = ip.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), p.begin() + 24);
  return p;
}

// Which peer a packet goes to, with prefixes of several lengths across
// peers and the changes a map makes: a prefix claimed by another peer, a
// peer's list replaced, a peer removed. Each peer has its own endpoint;
// the first packet to a peer starts a handshake there.
TEST(Device, RoutesByLongestPrefixAcrossPeers) {
  Key keys[5];
  for (auto& k : keys) k = PublicKey(NewPrivateKey());
  auto peer = [&](int i, const std::string& lines) {
    return "public_key=" + KeyToHex(keys[i]) + "\nendpoint=192.0.2." + std::to_string(10 + i) + ":1\n" + lines;
  };
  const std::string base = peer(0, "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n") +
                           peer(1, "allowed_ip=10.0.0.0/8\nallowed_ip=fd7a:115c:a1e0::/48\n") +
                           peer(2, "allowed_ip=10.1.0.0/16\n") +
                           peer(3, "allowed_ip=10.1.2.3/32\nallowed_ip=fd7a:115c:a1e0::3/128\n");
  struct Case {
    std::string change;  // applied after base
    std::string dst;
    int want;  // peer index, -1 for none
  } cases[] = {
      {"", "10.1.2.3", 3},
      {"", "10.1.2.4", 2},
      {"", "10.2.0.1", 1},
      {"", "192.168.1.1", 0},
      {"", "fd7a:115c:a1e0::3", 3},
      {"", "fd7a:115c:a1e0::4", 1},
      {"", "2001:db8::1", 0},
      // The /16 moves to peer 4: gone from peer 2.
      {peer(4, "allowed_ip=10.1.0.0/16\n"), "10.1.9.9", 4},
      {peer(4, "allowed_ip=10.1.0.0/16\n") + peer(2, "replace_allowed_ips=true\nallowed_ip=10.7.0.0/16\n"),
       "10.1.9.9", 4},
      // Peer 3's list replaced: its /32 falls back to the /16.
      {peer(3, "replace_allowed_ips=true\nallowed_ip=10.9.0.0/16\n"), "10.1.2.3", 2},
      {peer(3, "replace_allowed_ips=true\nallowed_ip=10.9.0.0/16\n"), "10.9.0.1", 3},
      // A removed peer routes nothing; what follows its removal claims nothing.
      {"public_key=" + KeyToHex(keys[3]) + "\nremove=true\nallowed_ip=10.1.0.0/16\n", "10.1.2.3", 2},
      {"public_key=" + KeyToHex(keys[0]) + "\nremove=true\n", "192.168.1.1", -1},
      // A new peer that is only updated is not added, and takes nothing.
      {"public_key=" + KeyToHex(PublicKey(NewPrivateKey())) + "\nupdate_only=true\nallowed_ip=10.1.2.3/32\n",
       "10.1.2.3", 3},
      {"replace_peers=true\n", "10.1.2.3", -1},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(p.dev[0]->IpcSet("private_key=" + KeyToHex(p.priv[0]) + "\n" + base));
    ASSERT_TRUE(p.dev[0]->IpcSet(c.change)) << c.change;
    p.dev[0]->Send(To(c.dst));
    if (c.want < 0) {
      EXPECT_TRUE(p.sent_to[0].empty()) << c.dst << " after " << c.change;
      continue;
    }
    ASSERT_EQ(p.sent_to[0].size(), 1u) << c.dst << " after " << c.change;
    EXPECT_EQ(p.sent_to[0][0].String(), "192.0.2." + std::to_string(10 + c.want) + ":1")
        << c.dst << " after " << c.change;
  }
}

}  // namespace
}  // namespace nimbra::wireguard
