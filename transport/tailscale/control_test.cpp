#include "transport/tailscale/control.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <boost/json.hpp>

namespace nimbra::tailscale {
namespace {

std::string Hex(char c) { return std::string(64, c); }

TEST(TailscaleKeys, TextFormsRoundTripAndNeedTheirPrefix) {
  Key k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(i * 7);
  auto t = KeyText("nodekey:", k);
  EXPECT_EQ(t.size(), 8 + 64u);
  auto back = ParseKeyText("nodekey:", t);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
  EXPECT_FALSE(ParseKeyText("discokey:", t));
  EXPECT_FALSE(ParseKeyText("nodekey:", "nodekey:abc"));
}

TEST(TailscaleKeys, ServerKeyInBothForms) {
  auto j = ParseServerKey(R"({"legacyPublicKey":"mkey:)" + Hex('0') + R"(","publicKey":"mkey:)" + Hex('a') + R"("})");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)[0], 0xaa);
  auto bare = ParseServerKey(Hex('B') + "\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)[31], 0xbb);
  EXPECT_FALSE(ParseServerKey(R"({"legacyPublicKey":"mkey:)" + Hex('0') + R"("})"));
}

// The record nonce is the counter big-endian: a record sealed under counter
// 1 does not open under the little-endian placement, and a tampered or
// oversized record is refused.
TEST(TailscaleNoise, RecordsUseBigEndianCounters) {
  Key key{};
  key[0] = 1;
  std::vector<uint8_t> plain = {'h', 'i'};
  auto rec = SealRecord(key, 1, plain);
  ASSERT_EQ(rec.size(), 3 + 2 + 16u);
  EXPECT_EQ(rec[0], 4);
  auto ok = OpenRecord(key, 1, rec);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, plain);
  EXPECT_FALSE(OpenRecord(key, uint64_t(1) << 56, rec));
  EXPECT_FALSE(OpenRecord(key, 0, rec));
  auto bad = rec;
  bad.back() ^= 1;
  EXPECT_FALSE(OpenRecord(key, 1, bad));
  bad = rec;
  bad[0] = 5;
  EXPECT_FALSE(OpenRecord(key, 1, bad));
  EXPECT_FALSE(OpenRecord(key, ~uint64_t(0), SealRecord(key, ~uint64_t(0), plain)));
}

TEST(TailscaleNoise, InitiationLayoutAndRefusal) {
  Key server_priv = wireguard::NewPrivateKey();
  NoiseInitiator ini(wireguard::NewPrivateKey(), wireguard::PublicKey(server_priv), 115);
  auto msg = ini.Initiation();
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)[0], 0);
  EXPECT_EQ((*msg)[1], 115);
  EXPECT_EQ((*msg)[2], 1);
  EXPECT_EQ((*msg)[4], 96);
  std::vector<uint8_t> refusal = {3, 0, 4, 'n', 'o', '\n', 'x'};
  auto r = ini.Consume(refusal);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no?x"), std::string::npos);
  std::vector<uint8_t> junk(51, 0);
  junk[0] = 2, junk[2] = 48;
  EXPECT_FALSE(ini.Consume(junk));
}

std::string Frame(std::string_view s) {
  std::string out(4, '\0');
  uint32_t n = uint32_t(s.size());
  for (int i = 0; i < 4; i++) out[i] = char(n >> (8 * i));
  return out + std::string(s);
}

TEST(TailscaleMap, FramesAreLittleEndianAndBounded) {
  MapFrameReader r(64);
  std::string two = Frame("{\"a\":1}") + Frame("{}");
  // Byte by byte: frames come out whole, in order.
  std::vector<std::string> got;
  for (char c : two) {
    uint8_t b = uint8_t(c);
    ASSERT_TRUE(r.Feed(std::span<const uint8_t>(&b, 1)));
    while (auto f = r.Next()) got.push_back(*f);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "{}"}));
  MapFrameReader small(64);
  std::string big = Frame(std::string(65, 'x')).substr(0, 4);
  EXPECT_FALSE(small.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size())));
}

// A server whose writes each end inside a frame: what the reader holds stays
// within one frame and one read however long the stream runs, and every
// frame still comes out whole.
TEST(TailscaleMap, ReadsEndingInsideFramesDoNotPileUp) {
  const std::string ka = Frame(R"({"KeepAlive":true})");
  std::string stream;
  while (stream.size() < (4u << 20)) stream += ka;
  // A chunk size that is no multiple of the frame, so nearly every read
  // ends mid-frame.
  constexpr size_t kChunk = 16384 + 7;
  ASSERT_NE(kChunk % ka.size(), 0u);
  MapFrameReader r;
  size_t frames = 0, most = 0;
  for (size_t at = 0; at < stream.size(); at += kChunk) {
    size_t n = std::min(kChunk, stream.size() - at);
    ASSERT_TRUE(r.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data() + at), n)));
    most = std::max(most, r.Held());
    while (auto f = r.Next()) {
      ASSERT_EQ(*f, ka.substr(4));
      frames++;
    }
  }
  EXPECT_EQ(frames, stream.size() / ka.size());
  EXPECT_LE(most, ka.size() + kChunk);
}

// On an injected clock: connections that die at once back off 1, 2, 4 ...
// up to 30 s; one that lived less than a minute leaves the backoff where it
// was, one that lived a minute starts it afresh.
TEST(TailscaleBackoff, ResetsOnlyAfterAConnectionLived) {
  using namespace std::chrono_literals;
  using S = std::chrono::seconds;
  Backoff b;
  Backoff::Clock::time_point t{};
  std::vector<S> waits;
  for (int i = 0; i < 7; i++) {
    b.Up(t);
    t += 1s;
    auto w = b.Failed(t);
    waits.push_back(std::chrono::duration_cast<S>(w));
    t += w;
  }
  EXPECT_EQ(waits, (std::vector<S>{S(1), S(2), S(4), S(8), S(16), S(30), S(30)}));
  // A dial that fails never counts as up.
  EXPECT_EQ(b.Failed(t + 3600s), 30s);
  struct Case {
    Backoff::Clock::duration lived;
    Backoff::Clock::duration want;
  };
  for (const auto& c : {Case{59s, 30s}, Case{60s, 1s}, Case{3600s, 1s}}) {
    Backoff x;
    for (int i = 0; i < 6; i++) (void)x.Failed(t);
    x.Up(t);
    EXPECT_EQ(x.Failed(t + c.lived), c.want) << std::chrono::duration_cast<S>(c.lived).count();
  }
}

std::string NodeJson(int id, char key, const std::string& extra = "") {
  return R"({"ID":)" + std::to_string(id) + R"(,"Name":"n)" + std::to_string(id) + R"(.tail.test.","Key":"nodekey:)" +
         Hex(key) + R"(","Addresses":["100.64.0.)" + std::to_string(id) + R"(/32"])" + extra + "}";
}

TEST(TailscaleMap, FullMapThenDeltasInProtocolOrder) {
  NetMap m;
  bool ka = false;
  // The first message must carry the node.
  EXPECT_FALSE(ApplyMapResponse(m, R"({"Peers":[)" + NodeJson(2, 'b') + "]}"));
  ASSERT_TRUE(ApplyMapResponse(m,
                               R"({"Node":)" + NodeJson(1, 'a') + R"(,"Peers":[)" + NodeJson(2, 'b') + "," +
                                   NodeJson(3, 'c', R"(,"DERP":"127.3.3.40:901")") +
                                   R"(],"DNSConfig":{"Proxied":true,"Domains":["tail.test"]}})",
                               &ka));
  EXPECT_FALSE(ka);
  ASSERT_EQ(m.peers.size(), 2u);
  EXPECT_EQ(m.peers[3].home_derp, 901);
  // Null AllowedIPs means the node's own addresses.
  ASSERT_EQ(m.peers[2].allowed_ips.size(), 1u);
  EXPECT_TRUE(m.dns.proxied);
  ASSERT_TRUE(ApplyMapResponse(m, R"({"KeepAlive":true,"PeersRemoved":[2]})", &ka));
  EXPECT_TRUE(ka);
  EXPECT_EQ(m.peers.size(), 2u);
  ASSERT_TRUE(ApplyMapResponse(m, R"({"PeersRemoved":[2],"PeersChanged":[)" + NodeJson(4, 'd') +
                                      R"(],"PeersChangedPatch":[{"NodeID":3,"Endpoints":["127.0.0.1:41641"],"DERPRegion":902},{"NodeID":99}]})"));
  EXPECT_FALSE(m.peers.contains(2));
  ASSERT_TRUE(m.peers.contains(4));
  ASSERT_EQ(m.peers[3].endpoints.size(), 1u);
  EXPECT_EQ(m.peers[3].endpoints[0].port, 41641);
  EXPECT_EQ(m.peers[3].home_derp, 902);
  // A bad message leaves the map as it was.
  auto before = m.peers.size();
  EXPECT_FALSE(ApplyMapResponse(m, R"({"PeersChanged":[{"ID":5,"Key":"nodekey:zz"}]})"));
  EXPECT_EQ(m.peers.size(), before);
  EXPECT_FALSE(ApplyMapResponse(m, "[1,2]"));
  // A full peer list replaces the set.
  ASSERT_TRUE(ApplyMapResponse(m, R"({"Peers":[)" + NodeJson(7, 'e') + "]}"));
  EXPECT_EQ(m.peers.size(), 1u);
}

TEST(TailscaleRequests, AuthKeyOnlyInRegisterAndNotOnLogout) {
  RegisterParams p;
  p.auth_key = "tskey-secret";
  p.hostname = "alpha";
  p.ephemeral = true;
  auto v = boost::json::parse(RegisterBody(p)).as_object();
  EXPECT_EQ(v.at("Auth").at("AuthKey").as_string(), "tskey-secret");
  EXPECT_TRUE(v.at("Ephemeral").as_bool());
  EXPECT_EQ(v.at("Hostinfo").at("Hostname").as_string(), "alpha");
  p.logout = true;
  auto out = RegisterBody(p);
  EXPECT_EQ(out.find("tskey-secret"), std::string::npos);
  EXPECT_EQ(boost::json::parse(out).at("Expiry").as_string(), "1970-01-01T00:02:03Z");
  MapParams mp;
  mp.endpoints.push_back(net::AddrPort(net::IP(asio::ip::make_address_v4("127.0.0.1")), 5));
  auto mv = boost::json::parse(MapBody(mp)).as_object();
  EXPECT_EQ(mv.at("Endpoints").as_array().at(0).as_string(), "127.0.0.1:5");
  EXPECT_TRUE(mv.at("Stream").as_bool());
  EXPECT_EQ(mv.at("Compress").as_string(), "zstd");
  EXPECT_FALSE(mv.at("Hostinfo").as_object().contains("NetInfo"));
  // The lite update that reports the home relay.
  mp.stream = false;
  mp.home_derp = 900;
  mv = boost::json::parse(MapBody(mp)).as_object();
  EXPECT_TRUE(mv.at("OmitPeers").as_bool());
  EXPECT_EQ(mv.at("Hostinfo").at("NetInfo").at("PreferredDERP").as_int64(), 900);
  // The host information names the engine as the client.
  EXPECT_EQ(mv.at("Hostinfo").at("IPNVersion").as_string(), ClientVersion());
  EXPECT_TRUE(ClientVersion().starts_with("kestrum "));
}

TEST(TailscaleMap, CompressedMessagesDecodeWithinTheBound) {
  std::string json = R"({"KeepAlive":true})" + std::string(2000, ' ');
  std::string z(ZSTD_compressBound(json.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), json.data(), json.size(), 3));
  auto d = DecodeMapMessage(z, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, json);
  EXPECT_EQ(*DecodeMapMessage(json, false), json);
  // Decoding stops at the bound, whatever the frame claims.
  EXPECT_FALSE(DecodeMapMessage(z, true, 1000));
  EXPECT_FALSE(DecodeMapMessage(z.substr(0, z.size() - 3), true));
  EXPECT_FALSE(DecodeMapMessage(z + "x", true));
  EXPECT_FALSE(DecodeMapMessage(json, true));
}

TEST(TailscaleMap, DerpMapRegionsAndNodes) {
  NetMap m;
  ASSERT_TRUE(ApplyMapResponse(
      m, R"({"Node":)" + NodeJson(1, 'a') +
             R"(,"DERPMap":{"Regions":{"900":{"RegionID":900,"RegionCode":"t","Nodes":[{"Name":"900a","HostName":"relay.test","IPv4":"192.0.2.1","DERPPort":8443,"CertName":"sha256-raw:ab"},{"Name":"900b"}]},"901":{"RegionID":901,"NoMeasureNoHome":true,"Nodes":[{"Name":"901a","HostName":"r2.test"}]}}}})"));
  ASSERT_EQ(m.derp.size(), 2u);
  const auto& r = m.derp.at(900);
  ASSERT_EQ(r.nodes.size(), 1u);  // a node without a host name is skipped
  EXPECT_EQ(r.nodes[0].host_name, "relay.test");
  EXPECT_EQ(r.nodes[0].ipv4, "192.0.2.1");
  EXPECT_EQ(r.nodes[0].port, 8443);
  EXPECT_EQ(r.nodes[0].cert_name, "sha256-raw:ab");
  EXPECT_TRUE(m.derp.at(901).no_home);
  EXPECT_EQ(m.derp.at(901).nodes[0].port, 443);
  // Absent means unchanged; a region without an ID is refused.
  ASSERT_TRUE(ApplyMapResponse(m, R"({"PeersRemoved":[]})"));
  EXPECT_EQ(m.derp.size(), 2u);
  EXPECT_FALSE(ApplyMapResponse(m, R"({"DERPMap":{"Regions":{"5":{"Nodes":[]}}}})"));
  EXPECT_EQ(m.derp.size(), 2u);
}

}  // namespace
}  // namespace nimbra::tailscale
