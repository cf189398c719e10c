// The keys a Hysteria2 proxy, the hysteria2 inbound and the server's record
// share: one mapping fills them alike on every side.
#include "listener/inbound/hysteria2.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "adapter/outbound/hysteria2.h"
#include "common/yaml/yaml.h"

namespace nimbra::inbound {
namespace {

// One flow mapping holds keys for both sides: the proxy needs server and the inbound needs users
// and certificate, yet both decoders read the same text. The four window sizes are 1, 2, 3 and 4,
// so a key bound to the wrong window member shows up as a wrong number.
constexpr const char* kMapping =
    "{name: h, server: 192.0.2.1, port: 443, users: {u: p}, certificate: c.pem, private-key: k.pem, "
    "obfs: gecko, obfs-password: secret, obfs-min-packet-size: 600, obfs-max-packet-size: 1300, "
    "max-idle-time: 30, alpn: [h3, hq], up: '30 Mbps', down: '200 Mbps', ignore-client-bandwidth: true, "
    "masquerade: 'https://example.com', cwnd: 16, bbr-profile: aggressive, udp-mtu: 1350, "
    "mux-option: {padding: true, brutal: {enabled: true, up: '10 Mbps', down: '20 Mbps'}}, "
    "realm-opts: {enable: true, server-url: 'https://r.example', proxy: via}, "
    "initial-stream-receive-window: 1, max-stream-receive-window: 2, initial-connection-receive-window: 3, "
    "max-connection-receive-window: 4}";

TEST(Hysteria2Options, OneMappingFillsProxyInboundAndServerRecord) {
  auto node = yaml::Parse(kMapping);
  // ASSERT ends the test here on a parse error, because both decoders below dereference node.
  ASSERT_TRUE(node) << node.error().Message();
  outbound::Hysteria2Option proxy;
  ASSERT_TRUE(structure::ProxyDecoder().Decode(*node, &proxy));
  Hysteria2Option in;
  auto decoded = structure::InboundDecoder().Decode(*node, &in);
  ASSERT_TRUE(decoded) << decoded.error().Message();

  // The disguise, the bandwidth and QUIC's settings mean the same to both.
  auto shared = [](const auto& o, int udp_mtu) {
    // The lambda is generic because the two option types are unrelated, and it only compiles while
    // both spell these members alike. The MTU comes in as an argument since the proxy calls it
    // UDPMTU and the inbound UdpMTU.
    return std::tuple(o.Obfs, o.ObfsPassword, o.ObfsMinPacketSize, o.ObfsMaxPacketSize, o.Up, o.Down, o.ALPN,
                      o.CWND, o.BBRProfile, udp_mtu, o.InitialStreamReceiveWindow, o.MaxStreamReceiveWindow,
                      o.InitialConnectionReceiveWindow, o.MaxConnectionReceiveWindow);
  };
  // The order must follow the tuple built in shared, as the comparison goes by position: 600 is
  // the minimum packet size, 1300 the maximum, 16 the CWND and 1350 the MTU.
  const auto want = std::tuple(std::string("gecko"), std::string("secret"), 600, 1300, std::string("30 Mbps"),
                               std::string("200 Mbps"), std::vector<std::string>{"h3", "hq"}, 16,
                               std::string("aggressive"), 1350, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4});
  EXPECT_EQ(shared(proxy, proxy.UDPMTU), want);
  EXPECT_EQ(shared(in, in.UdpMTU), want);
  // The realm block is checked on the proxy by single members; for the inbound it is covered by
  // the record's text below, which also shows the proxy name "via".
  EXPECT_TRUE(proxy.RealmOpts.Enable);
  EXPECT_EQ(proxy.RealmOpts.ServerURL, "https://r.example");

  // The server's record carries every key the inbound read, in the record's
  // own order, with the inbound's multiplexer record in the bridge's form.
  EXPECT_EQ(in.ToServer("127.0.0.1").String(),
            R"({"enable":true,"listen":"127.0.0.1","users":{"u":"p"},"obfs":"gecko","obfs-password":"secret",)"
            R"("obfs-min-packet-size":600,"obfs-max-packet-size":1300,"certificate":"c.pem","private-key":"k.pem",)"
            R"("max-idle-time":30,"alpn":["h3","hq"],"up":"30 Mbps","down":"200 Mbps",)"
            R"("ignore-client-bandwidth":true,"masquerade":"https://example.com","cwnd":16,)"
            R"("bbr-profile":"aggressive","udp-mtu":1350,)"
            R"("mux-option":{"padding":true,"brutal":{"enabled":true,"up":"10 Mbps","down":"20 Mbps"}},)"
            R"("realm-opts":{"enable":true,"server-url":"https://r.example","proxy":"via"},)"
            R"("initial-stream-receive-window":1,"max-stream-receive-window":2,)"
            R"("initial-connection-receive-window":3,"max-connection-receive-window":4})");
}

}  // namespace
}  // namespace nimbra::inbound
