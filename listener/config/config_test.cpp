/*
 * Checks the text and YAML forms of tunnel entries, the ordering and equality of the Tun record,
 * and the JSON text of the server records. Each test builds its input from literals and compares
 * the parsed fields, error messages or JSON with literals, so a renamed key, a moved field or a
 * reworded error shows up here. The tests share no state; the helper P is the one piece of common
 * code, used by the Tun tests. The JSON expectations also pin the order of keys, which follows the
 * order of the calls in each Describe.
 */
#include "listener/config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/yaml/yaml.h"

namespace nimbra::listener::config {
namespace {

// Networks are split on the slash and fields on the comma, and the blanks around the address are
// dropped.
TEST(TunnelText, Fields) {
  auto t = ParseTunnel("tcp/udp, 127.0.0.1:6553 ,10.0.0.1:53,PROXY-NAME");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(t->Address, "127.0.0.1:6553");
  EXPECT_EQ(t->Target, "10.0.0.1:53");
  EXPECT_EQ(t->Proxy, "PROXY-NAME");
  // Three fields are enough: the proxy then stays empty. A target with a bracketed IPv6 host and
  // an empty port still counts as host and port.
  auto u = ParseTunnel("tcp,127.0.0.1:1,[::1]:");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Proxy, "");
}

// A wrong field count (two or five here) quotes the whole text in the error, while a bad network
// or address quotes just the part at fault.
TEST(TunnelText, Errors) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"tcp,127.0.0.1:1", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tcp,a:1,b:2,c,d", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"tcp/icmp,a:1,b:2", "invalid tunnel network icmp"},
      {"tcp,127.0.0.1,b:2", "invalid tunnel target or address 127.0.0.1"},
      {"udp,a:1,target", "invalid tunnel target or address target"},
  };
  for (const auto& c : cases) {
    auto t = ParseTunnel(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Message(), c.err);
  }
}

TEST(TunnelNode, TextMappingAndOthers) {
  auto text = Tunnel::FromNode(*yaml::Parse("'tcp,127.0.0.1:1,1.1.1.1:53'"));
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(text->Target, "1.1.1.1:53");
  // The list under network takes the place of the slash-separated form, and the address may leave
  // its host empty.
  auto map = Tunnel::FromNode(*yaml::Parse("{network: [tcp, udp], address: ':5353', target: 'x:53', proxy: p}"));
  ASSERT_TRUE(map.has_value()) << map.error().Message();
  EXPECT_EQ(map->Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(map->Address, ":5353");
  EXPECT_EQ(map->Proxy, "p");
  // The mapping form names its networks as strictly as the text form.
  auto sctp = Tunnel::FromNode(*yaml::Parse("{network: [tcp, sctp], address: ':1', target: 'x:53'}"));
  ASSERT_FALSE(sctp.has_value());
  EXPECT_EQ(sctp.error().Message(), "invalid tunnel network sctp");
  auto bad = Tunnel::FromNode(*yaml::Parse("[tcp, a]"));
  EXPECT_FALSE(bad.has_value());
  // Errors from the text form come through FromNode with their wording unchanged.
  auto bad_text = Tunnel::FromNode(*yaml::Parse("'tcp/icmp,a:1,b:2'"));
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().Message(), "invalid tunnel network icmp");
}

// Dereferences the result unchecked, so it takes valid prefix literals only.
Prefix P(const char* s) { return *Prefix::FromText(s); }

TEST(TunRecord, SortThenEqual) {
  Tun a, b;
  a.Enable = b.Enable = true;
  a.RouteAddress = List<Prefix>{P("fd00::/8"), P("10.1.0.0/16"), P("10.0.0.0/8"), P("1.0.0.0/8")};
  b.RouteAddress = List<Prefix>{P("10.0.0.0/8"), P("fd00::/8"), P("1.0.0.0/8"), P("10.1.0.0/16")};
  a.DNSHijack = List<std::string>{"b:53", "a:53"};
  b.DNSHijack = List<std::string>{"a:53", "b:53"};
  a.IncludeUID = List<uint32_t>{3, 1};
  b.IncludeUID = List<uint32_t>{1, 3};
  // Equal compares lists in order, so the same elements shuffled differ until both records are
  // sorted.
  EXPECT_FALSE(a.Equal(b));
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));
  ASSERT_EQ(a.RouteAddress.size(), 4u);
  EXPECT_EQ(a.RouteAddress[0].ToText(), "1.0.0.0/8");
  EXPECT_EQ(a.RouteAddress[1].ToText(), "10.0.0.0/8");
  EXPECT_EQ(a.RouteAddress[2].ToText(), "10.1.0.0/16");
  EXPECT_EQ(a.RouteAddress[3].ToText(), "fd00::/8");
  // Loopback addresses keep their order and take part.
  a.LoopbackAddress = List<IPAddr>{{*net::ParseIP("127.0.0.2")}, {*net::ParseIP("127.0.0.1")}};
  b.LoopbackAddress = List<IPAddr>{{*net::ParseIP("127.0.0.1")}, {*net::ParseIP("127.0.0.2")}};
  a.Sort();
  b.Sort();
  EXPECT_FALSE(a.Equal(b));
  EXPECT_EQ(a.LoopbackAddress[0].ToText(), "127.0.0.2");
}

TEST(TunRecord, JSONForm) {
  Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::TunSystem;
  t.DNSHijack = List<std::string>{"any:53"};
  t.MTU = 9000;
  t.Inet4Address = List<Prefix>{P("198.18.0.1/30")};
  // Whole-string comparison: fields at zero such as gso are left out, yet device, auto-route and
  // file-descriptor appear with their zero values.
  EXPECT_EQ(JSON(t), R"({"enable":true,"device":"","stack":"System","dns-hijack":["any:53"],"auto-route":false,)"
                     R"("auto-detect-interface":false,"mtu":9000,"inet4-address":["198.18.0.1/30"],"file-descriptor":0})");
  // An absent list is written as null, an empty one as [].
  EXPECT_NE(JSON(Tun{}).find(R"("dns-hijack":null,)"), std::string::npos);
  t.DNSHijack = List<std::string>::Empty();
  EXPECT_NE(JSON(t).find(R"("dns-hijack":[],)"), std::string::npos);
}

TEST(ServerRecords, JSONForms) {
  ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = "127.0.0.1:1";
  auto s = ss.String();
  // These nested records are written even at their defaults, although their tags say omitempty.
  for (const char* key : {"\"mux-option\"", "\"shadow-tls\"", "\"kcp-tun\"", "\"simple-obfs\""})
    EXPECT_NE(s.find(key), std::string::npos) << key;
  EXPECT_EQ(s.rfind(R"({"Enable":true,"Listen":"127.0.0.1:1","Password":"","Cipher":"","Udp":false,)"
                    R"("mux-option":{"brutal":{"enabled":false}},)", 0),
            0u)
      << s;
  // The keys after enable belong to the embedded Config, written at the same level.
  EXPECT_NE(s.find(R"("kcp-tun":{"enable":false,"key":"","crypt":"","mode":"","conn":0)"), std::string::npos) << s;

  TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = ":443";
  tuic.Users = {{"b", "2"}, {"a", "1"}};
  tuic.ALPN = {"h3"};
  EXPECT_EQ(tuic.String(), R"({"enable":true,"listen":":443","users":{"a":"1","b":"2"},"certificate":"",)"
                           R"("private-key":"","ech-key":"","alpn":["h3"],"mux-option":{"brutal":{"enabled":false}}})");

  SudokuServer sudoku;
  sudoku.PaddingMin = 0;  // present, so written although zero
  EXPECT_EQ(sudoku.String(), R"({"enable":false,"listen":"","key":"","padding-min":0,)"
                             R"("mux-option":{"brutal":{"enabled":false}}})");

  VmessServer vmess;
  vmess.Users = {{"u", "id", 1}};
  auto v = vmess.String();
  EXPECT_NE(v.find(R"("Users":[{"Username":"u","UUID":"id","AlterID":1}])"), std::string::npos) << v;
  // A default ShortID gives [] here, where an unset list in Tun gives null.
  EXPECT_NE(v.find(R"("RealityConfig":{"Dest":"","PrivateKey":"","ShortID":[],)"), std::string::npos) << v;
}

// The proxy and the listener read one realm-opts record: the same mapping
// fills the same settings on both sides, the listener alone keeps "proxy",
// and the server record's JSON keeps realm-opts flat.
TEST(ServerRecords, RealmSettingsOneRecordForBothSides) {
  auto node = yaml::Parse(
      "{enable: true, server-url: 'https://r.example', token: t, realm-id: home, stun-servers: ['192.0.2.1:3478'], "
      "sni: r.example, skip-cert-verify: true, fingerprint: fp, certificate: c.pem, private-key: k.pem, alpn: [h3], "
      "proxy: via}");
  ASSERT_TRUE(node) << node.error().Message();
  hysteria2::realm::RealmSettings proxy;
  // The extra proxy key must not make this decode fail, as RealmSettings has no field for it.
  ASSERT_TRUE(structure::ProxyDecoder().Decode(*node, &proxy));
  Hysteria2RealmOption listener;
  ASSERT_TRUE(structure::InboundDecoder().Decode(*node, &listener));
  // Gathers the shared settings into a tuple so that one comparison covers both sides.
  auto fields = [](const hysteria2::realm::RealmSettings& r) {
    return std::tuple(r.Enable, r.ServerURL, r.Token, r.RealmID, r.STUNServers, r.SNI, r.SkipCertVerify,
                      r.Fingerprint, r.Certificate, r.PrivateKey, r.ALPN);
  };
  const auto want = std::tuple(true, std::string("https://r.example"), std::string("t"), std::string("home"),
                               std::vector<std::string>{"192.0.2.1:3478"}, std::string("r.example"), true,
                               std::string("fp"), std::string("c.pem"), std::string("k.pem"),
                               std::vector<std::string>{"h3"});
  EXPECT_EQ(fields(proxy), want);
  EXPECT_EQ(fields(listener.realm), want);
  EXPECT_EQ(listener.Proxy, "via");

  Hysteria2Server server;
  server.RealmOpts = listener;
  auto s = server.String();
  // proxy closes the object right after the embedded settings, with no nested object in between.
  EXPECT_NE(s.find(R"("realm-opts":{"enable":true,"server-url":"https://r.example","token":"t","realm-id":"home",)"
                   R"("stun-servers":["192.0.2.1:3478"],"sni":"r.example","skip-cert-verify":true,"fingerprint":"fp",)"
                   R"("certificate":"c.pem","private-key":"k.pem","alpn":["h3"],"proxy":"via"})"),
            std::string::npos)
      << s;
}

}  // namespace
}  // namespace nimbra::listener::config
