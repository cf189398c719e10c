/*
 * Checks the WireGuard adapter from three sides: which options it refuses and with what error, the
 * configuration text it generates, and the datagrams it really sends. The cases start from
 * WgOptions, a valid single-peer record, and edit what they need. For the wire tests a Server
 * socket takes the peer's place on loopback, Poke starts a dial that makes the adapter send its
 * handshake, and Next reads the datagrams one by one. No handshake is answered, so freshly made
 * keys can fill the private, public and pre-shared roles alike.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "adapter/outbound/wireguard.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "transport/wireguard/noise.h"

namespace nimbra::outbound {
namespace {

std::string NewKey() { return wireguard::KeyToBase64(wireguard::NewPrivateKey()); }
// Dereferences the decoded key unchecked, so it takes valid base64 keys only. The expected texts
// need hex because the generated configuration spells keys that way.
std::string KeyHex(const std::string& b64) { return wireguard::KeyToHex(*wireguard::KeyFromBase64(b64)); }

WireGuardOption WgOptions(const std::string& priv, const std::string& pub, int port = 51820) {
  WireGuardOption o;
  o.Name = "wg";
  o.Peer.Server = "127.0.0.1";
  o.Peer.Port = port;
  o.Peer.PublicKey = pub;
  o.PrivateKey = priv;
  o.IP = "10.0.0.2";
  return o;
}

// Waits for the coroutine and turns a failure into the text "error", which equals none of the
// expected texts, so a failed generation shows up as an ordinary mismatch.
std::string Conf(std::shared_ptr<WireGuard> w, bool update) {
  return task::RunSync<Result<std::string>>([&]() { return w->GenIpcConf(task::Context::Background(), update); })
      .value_or("error");
}

TEST(WireGuardAdapter, ConstructionChecks) {
  auto priv = NewKey(), pub = NewKey();
  struct Case {
    const char* name;
    std::function<void(WireGuardOption&)> edit;
    std::string error;  // empty: built
  } cases[] = {
      {"no local address", [](WireGuardOption& o) { o.IP.clear(); }, "missing local address"},
      {"bad ip", [](WireGuardOption& o) { o.IP = "10.0.0.300"; }, "ip address parse error: "},
      {"bad ipv6", [](WireGuardOption& o) { o.IPv6 = "fd00::zz"; }, "ipv6 address parse error: "},
      {"two reserved bytes", [](WireGuardOption& o) { o.Peer.Reserved = {1, 2}; },
       "invalid reserved value, required 3 bytes, got 2"},
      {"bad private key", [](WireGuardOption& o) { o.PrivateKey = "nope"; }, "decode private key: "},
      {"bad peer key", [](WireGuardOption& o) { o.Peer.PublicKey = "AAAA"; }, "decode peer public key: "},
      {"bad psk", [](WireGuardOption& o) { o.Peer.PreSharedKey = "AAAA"; }, "decode pre shared key: "},
      {"peer without allowed ips",
       [&](WireGuardOption& o) {
         // The copied peer has no AllowedIPs; the 0 in the expected message is its index in Peers.
         o.Peers.push_back(o.Peer);
       },
       "missing allowed_ips for peer 0"},
      {"peer reserved",
       [&](WireGuardOption& o) {
         o.Peers.push_back(o.Peer);
         // Filled in so that the reserved bytes are the only thing wrong with this peer.
         o.Peers[0].AllowedIPs = {"0.0.0.0/0"};
         o.Peers[0].Reserved = {1};
       },
       "invalid reserved value for peer 0, required 3 bytes, got 1"},
      {"three reserved bytes", [](WireGuardOption& o) { o.Peer.Reserved = {1, 2, 3}; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one edit from leaking into the next.
    auto o = WgOptions(priv, pub);
    c.edit(o);
    auto w = NewWireGuard(o);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not read
      // from an adapter that was built.
      EXPECT_TRUE(w) << c.name << ": " << w.error().Message();
      if (w) (void)(*w)->Close();
    } else {
      // ASSERT rather than EXPECT: the next line reads error(), which exists only if construction
      // failed.
      ASSERT_FALSE(w) << c.name;
      EXPECT_TRUE(w.error().Message().starts_with(c.error)) << c.name << ": " << w.error().Message();
    }
  }
  auto o = WgOptions(priv, pub);
  auto p = o.Prefixes();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].String(), "10.0.0.2/32");
  o.IP = "10.0.0.2/24";
  o.IPv6 = "fd00::2";
  p = o.Prefixes();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].String(), "10.0.0.2/24");
  EXPECT_EQ((*p)[1].String(), "fd00::2/128");
}

TEST(WireGuardAdapter, ConfigurationTexts) {
  auto priv = NewKey(), pub = NewKey(), psk = NewKey(), pub2 = NewKey();
  {
    auto o = WgOptions(priv, pub);
    // The local IPv6 address is what adds allowed_ip=::/0 to the expected text; the next block has
    // no such address and expects the IPv4 default alone.
    o.IPv6 = "fd00::2";
    o.Peer.PreSharedKey = psk;
    o.PersistentKeepalive = 25;
    auto w = *NewWireGuard(o);
    EXPECT_EQ(Conf(w, false), "private_key=" + KeyHex(priv) + "\npublic_key=" + KeyHex(pub) +
                                  "\nendpoint=127.0.0.1:51820\npreshared_key=" + KeyHex(psk) +
                                  "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n");
    // The address did not move: the refresh has nothing to say.
    EXPECT_EQ(Conf(w, true), "");
    (void)w->Close();
  }
  {
    auto o = WgOptions(priv, pub);
    o.Peer.Server = "::1";
    o.AmneziaWG = AmneziaWGOption{};
    // Only the fields set here may appear in the text, between the private key and the first peer.
    // The IPv6 server address must come out in brackets before its port.
    o.AmneziaWG->JC = 3, o.AmneziaWG->S1 = 7, o.AmneziaWG->H1 = "100-200", o.AmneziaWG->I1 = "<b 0x01>";
    o.AmneziaWG->ITime = 60;
    auto w = *NewWireGuard(o);
    EXPECT_EQ(Conf(w, false), "private_key=" + KeyHex(priv) + "\njc=3\ns1=7\nh1=100-200\ni1=<b 0x01>\nitime=60\npublic_key=" +
                                  KeyHex(pub) + "\nendpoint=[::1]:51820\nallowed_ip=0.0.0.0/0\n");
    (void)w->Close();
  }
  {
    auto o = WgOptions(priv, pub);
    WireGuardPeerOption a = o.Peer, b = o.Peer;
    a.AllowedIPs = {"10.1.0.0/16"};
    b.Server = "127.0.0.2", b.Port = 51821, b.PublicKey = pub2, b.AllowedIPs = {"10.2.0.0/16", "10.3.0.0/16"};
    // Once Peers is filled, its entries are written in order with their own endpoints and allowed
    // ips, and o.Peer gets no section of its own.
    o.Peers = {a, b};
    auto w = *NewWireGuard(o);
    EXPECT_EQ(Conf(w, false), "private_key=" + KeyHex(priv) + "\npublic_key=" + KeyHex(pub) +
                                  "\nendpoint=127.0.0.1:51820\nallowed_ip=10.1.0.0/16\npublic_key=" + KeyHex(pub2) +
                                  "\nendpoint=127.0.0.2:51821\nallowed_ip=10.2.0.0/16\nallowed_ip=10.3.0.0/16\n");
    EXPECT_EQ(Conf(w, true), "");
    (void)w->Close();
  }
}

// A UDP socket on loopback standing in for the server: what the adapter
// sends when a connection starts.
struct Server {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  Server() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then reads
    // it back for the adapter's options.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    // Bounds each recv to five seconds, so a datagram that does not arrive fails the test instead
    // of hanging it.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Server() { close(fd); }
  // Returns exactly one datagram per call, or an empty vector on timeout or error.
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> b(2048);
    auto n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
};

// Starts one TCP dial through the adapter, which sends the handshake; the
// dial itself cannot complete and ends with its context.
void Poke(const std::shared_ptr<WireGuard>& w) {
  // The adapter is passed as a parameter, not captured: the lambda object is gone before the
  // coroutine finishes, while parameters are copied into the coroutine's frame.
  task::Spawn(task::Workers().Next(), [](std::shared_ptr<WireGuard> w) -> Task<void> {
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(2));
    constant::Metadata m;
    m.DstIP = *net::ParseIP("10.0.0.1");
    m.DstPort = 80;
    auto c = co_await w->DialContext(ctx, m);
    cancel();
  }(w), "poke");
}

TEST(WireGuardAdapter, ReservedBytesAndAmneziaOnTheWire) {
  auto priv = NewKey(), pub = NewKey();
  {
    Server s;
    auto o = WgOptions(priv, pub, s.port);
    o.Peer.Reserved = {7, 8, 9};
    auto w = *NewWireGuard(o);
    Poke(w);
    auto m = s.Next();
    ASSERT_EQ(m.size(), wireguard::kInitiationSize);
    // The first byte is the message type, 1 for an initiation; the three configured bytes fill the
    // reserved field behind it.
    EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 4), (std::vector<uint8_t>{1, 7, 8, 9}));
    (void)w->Close();
  }
  {
    Server s;
    auto o = WgOptions(priv, pub, s.port);
    o.Peer.Reserved = {7, 8, 9};  // ignored with AmneziaWG
    o.AmneziaWG = AmneziaWGOption{};
    o.AmneziaWG->JC = 2, o.AmneziaWG->JMin = 40, o.AmneziaWG->JMax = 50, o.AmneziaWG->S1 = 10;
    o.AmneziaWG->H1 = "123456";
    auto w = *NewWireGuard(o);
    Poke(w);
    // JC = 2 asks for two junk datagrams ahead of the initiation, sized between JMin and JMax.
    for (int i = 0; i < 2; i++) {
      auto junk = s.Next();
      EXPECT_GE(junk.size(), 40u);
      EXPECT_LE(junk.size(), 50u);
    }
    auto m = s.Next();
    // S1 = 10 puts ten bytes in front of the initiation, so the type field, replaced by the H1
    // value, starts at offset 10. The size must be asserted first, as the next line reads at that
    // offset.
    ASSERT_EQ(m.size(), 10 + wireguard::kInitiationSize);
    EXPECT_EQ(wireguard::Get32(m.data() + 10), 123456u);
    (void)w->Close();
  }
}

// The junk before an initiation is a burst of equal-sized messages, more
// than one batch holds: on the wire each is a datagram of its own, in the
// order sent, and the initiation of another size follows them.
TEST(WireGuardAdapter, BurstLeavesAsSeparateDatagramsInOrder) {
  Server s;
  auto o = WgOptions(NewKey(), NewKey(), s.port);
  o.AmneziaWG = AmneziaWGOption{};
  // Equal JMin and JMax fix the junk size at 100, which makes the whole sequence of sizes
  // predictable.
  o.AmneziaWG->JC = 40, o.AmneziaWG->JMin = 100, o.AmneziaWG->JMax = 100;
  auto w = *NewWireGuard(o);
  Poke(w);
  std::vector<size_t> sizes;
  // Datagrams merged on the way would show as one larger size, and a missing one as 0 after the
  // timeout.
  for (int i = 0; i < 41; i++) sizes.push_back(s.Next().size());
  std::vector<size_t> want(40, 100);
  want.push_back(wireguard::kInitiationSize);
  EXPECT_EQ(sizes, want);
  (void)w->Close();
}

}  // namespace
}  // namespace nimbra::outbound
