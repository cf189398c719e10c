// The hysteria proxy type: its options as a profile spells them, and TCP and
// UDP through the adapter against the test server on loopback.
#include "adapter/outbound/hysteria.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/net/relay.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "common/yaml/yaml.h"
#include "transport/hysteria/testing_server.h"

namespace nimbra::outbound {
namespace {

using quic::testing::ServerTls;
using quic::testing::TestPki;

// Pastes `extra` into a one-line YAML map, so it has to be written as "key: value, key: value".
// The port is text for the same reason.
Result<HysteriaOption> DecodeOption(const std::string& extra, const std::string& port = "443") {
  auto node = yaml::Parse("{name: hy, server: 127.0.0.1, port: " + port + ", " + extra + "}");
  if (!node) return Fail(node.error());
  structure::DecoderOption dopt;
  dopt.tag_name = "proxy";
  // Lets a YAML number such as `down: 50` land in the field that also takes `100 Mbps`.
  dopt.weakly_typed = true;
  dopt.key_replacer = structure::DashKeyReplacer;
  HysteriaOption o;
  auto d = structure::NewDecoder(dopt).Decode(*node, &o);
  if (!d) return Fail(d.error());
  return o;
}

// Fails with the error of either step, decoding or construction; tests that care which one compare
// the message or call DecodeOption alone.
Result<std::shared_ptr<Hysteria>> Build(const std::string& extra, const std::string& port = "443") {
  NIMBRA_TRY(auto o, DecodeOption(extra, port));
  return NewHysteria(std::move(o));
}

// Rates come out in bytes per second, and a bare number counts as Mbps: 100 Mbps is 100,000,000 /
// 8 = 12,500,000. A valid up-speed or down-speed replaces the text rate, so `up-speed: 20` gives
// 2,500,000. The text is still parsed first, which is why `up: fast` fails even beside an
// up-speed.
TEST(HysteriaOptions, RatesAndTheirErrors) {
  struct Case {
    std::string extra;
    uint64_t send, recv;
    std::string error;
  };
  const Case cases[] = {
      {"up: 100 Mbps, down: 50", 12'500'000, 6'250'000, ""},
      {"up: 100 Mbps, down: 50, up-speed: 20", 2'500'000, 6'250'000, ""},
      {"up: 10, down: 10, down-speed: 8", 1'250'000, 1'000'000, ""},
      {"up: 0, down: 50", 0, 0, "invaild upload speed: 0"},
      {"up: 10, down: fast", 0, 0, "invaild download speed: fast"},
      {"up: fast, down: 10, up-speed: 20", 0, 0, "invaild upload speed: fast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto a = Build(c.extra);
    if (!c.error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->ClientConfig().send_bps, c.send);
    EXPECT_EQ((*a)->ClientConfig().recv_bps, c.recv);
  }
  // A missing rate already fails in decoding, before NewHysteria could complain about its value.
  EXPECT_FALSE(DecodeOption("down: 10")) << "up is required";
  EXPECT_FALSE(DecodeOption("up: 10")) << "down is required";
}

TEST(HysteriaOptions, WindowsAuthProtocolAndDefaults) {
  auto plain = Build("up: 10, down: 10, auth-str: hello");
  ASSERT_TRUE(plain) << plain.error().Message();
  // A reference into the adapter, valid as long as `plain` holds it.
  const auto& c = (*plain)->ClientConfig();
  EXPECT_EQ(c.auth, "hello");
  EXPECT_EQ(c.protocol, "udp");
  EXPECT_EQ(c.server, "127.0.0.1:443");
  EXPECT_EQ(c.hop_interval, std::chrono::seconds(10));
  // The ALPN has to match what the server offers; the loopback test below listens with this same
  // name.
  EXPECT_EQ(c.quic.tls->NextProtos, std::vector<std::string>{"hysteria"});
  // The TLS 1.3 version number, the lowest version QUIC permits.
  EXPECT_EQ(c.quic.tls->MinVersion, 0x0304);
  // With no windows given, the initial windows are a tenth of the largest ones: 15728640 / 10 =
  // 1572864, and 67108864 / 10 = 6710886 after rounding down.
  EXPECT_EQ(c.quic.transport.initial_stream_window, 1572864u);
  EXPECT_EQ(c.quic.transport.max_stream_window, 15728640u);
  EXPECT_EQ(c.quic.transport.initial_connection_window, 6710886u);
  EXPECT_EQ(c.quic.transport.max_connection_window, 67108864u);
  EXPECT_EQ(c.quic.transport.keep_alive_period, std::chrono::seconds(10));
  EXPECT_TRUE(c.quic.transport.path_mtu_discovery);
  EXPECT_FALSE(c.obfs);
  EXPECT_FALSE(c.fast_open);

  // Sets competing keys together to fix which one wins: `auth`, in base64, beats `auth-str`, and
  // `obfs-protocol` beats `protocol`.
  auto tuned = Build(
      "up: 10, down: 10, recv-window-conn: 2000000, auth: aGk=, auth-str: ignored, protocol: udp, "
      "obfs-protocol: wechat-video, obfs: k3y, alpn: [h3], disable-mtu-discovery: true, fast-open: true, "
      "hop-interval: 30, ports: 1000-1010");
  ASSERT_TRUE(tuned) << tuned.error().Message();
  const auto& t = (*tuned)->ClientConfig();
  // recv-window-conn sets both stream windows to the same value, with no tenth taken for the
  // initial one; the connection window keeps its default.
  EXPECT_EQ(t.quic.transport.initial_stream_window, 2000000u);
  EXPECT_EQ(t.quic.transport.max_stream_window, 2000000u);
  EXPECT_EQ(t.quic.transport.initial_connection_window, 6710886u);
  EXPECT_EQ(t.auth, "hi");
  EXPECT_EQ(t.protocol, "wechat-video");
  EXPECT_TRUE(t.obfs);
  EXPECT_EQ(t.quic.tls->NextProtos, std::vector<std::string>{"h3"});
  EXPECT_FALSE(t.quic.transport.path_mtu_discovery);
  EXPECT_TRUE(t.fast_open);
  EXPECT_EQ(t.hop_interval, std::chrono::seconds(30));
  EXPECT_EQ(t.ports, "1000-1010");

  // The counterpart: recv-window reaches the connection window and leaves the stream windows at
  // their defaults.
  auto window = Build("up: 10, down: 10, recv-window: 8000000");
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)->ClientConfig().quic.transport.initial_stream_window, 1572864u);
  EXPECT_EQ((*window)->ClientConfig().quic.transport.max_connection_window, 8000000u);

  EXPECT_FALSE(Build("up: 10, down: 10, auth: '%%%'")) << "auth must be base64";
}

// Goes through the general parser, so it fails if the `type` name is no longer registered. UDP is
// reported without any key asking for it.
TEST(HysteriaOptions, RegisteredAsAProxyType) {
  auto node = yaml::Parse("{type: hysteria, name: hy, server: 127.0.0.1, port: 443, up: 10, down: 10}");
  ASSERT_TRUE(node);
  auto p = adapter::ParseProxy(*node);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Hysteria);
  EXPECT_TRUE((*p)->SupportUDP());
}

TEST(HysteriaAdapter, TcpAndUdpThroughTheTestServer) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto pc = co_await net::testing::UdpLoopback();
    quic::ServerConfig sc;
    // The client's default ALPN, since the options below set none.
    sc.tls = ServerTls({"hysteria"});
    // UDP messages travel in QUIC datagrams, so the server has to enable them.
    sc.transport.enable_datagrams = true;
    auto l = quic::Listen(pc, sc);
    NIMBRA_CO_ASSERT(l);
    hysteria::testing::ServerOptions opt;
    opt.auth = "pw";
    task::Spawn(pc->GetExecutor(), hysteria::testing::AcceptLoop(*l, opt), "accept");
    // The system picks the port, so the options can only be built once the listener is up.
    std::string port = std::to_string((*l)->Addr().ip.port);
    auto a = Build("up: 10 Mbps, down: 20 Mbps, auth-str: pw, skip-cert-verify: true", port);
    // This check only adds the error text to the report; the next one ends the coroutine, before
    // `a` is used.
    EXPECT_TRUE(a) << (a ? "" : a.error().Message());
    NIMBRA_CO_ASSERT(a);
    constant::Metadata m;
    // Given as a name, not an address; the echoed prefix shows that the server received it that
    // way.
    m.Host = "example.com";
    m.DstPort = 80;
    auto c = co_await (*a)->DialContext(task::Context(), m);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    NIMBRA_CO_ASSERT(c);
    std::string hello = "hello";
    (void)co_await (*c)->Write(net::AsBytes(hello));
    // Exactly 20 characters are awaited: 14 for "example.com:80", one for the bar and 5 for
    // "hello".
    std::string back = co_await net::testing::ReadText(**c, 20);
    EXPECT_EQ(back, "example.com:80|hello");
    (void)(*c)->Close();

    constant::Metadata u;
    u.DstIP = net::IP(asio::ip::make_address("192.0.2.9"));
    u.DstPort = 53;
    auto p = co_await (*a)->ListenPacketContext(task::Context(), u);
    NIMBRA_CO_ASSERT(p);
    std::string payload(2500, 'u');
    net::AddrPort to(*u.DstIP, 53);
    auto w = co_await (*p)->WriteTo(net::AsBytes(payload), to);
    NIMBRA_CO_ASSERT(w);
    // Deliberately smaller than the 2500-byte message. What doesn't fit is dropped, not kept for
    // the next read, as the loop below shows when it gets its own bytes back at once.
    std::vector<std::byte> buf(100);
    auto r = co_await (*p)->ReadFrom(buf);
    NIMBRA_CO_ASSERT(r);
    EXPECT_EQ(r->from, to);
    EXPECT_EQ(r->n, 100u) << "a longer message is cut to the buffer";
    // Lent whole, in one datagram's buffer or joined from fragments.
    for (size_t n : {size_t{300}, size_t{2500}}) {
      // A different letter from the first message, so that leftovers of that one would show in the
      // comparison.
      std::string more(n, 'w');
      auto w2 = co_await (*p)->WriteTo(net::AsBytes(more), to);
      NIMBRA_CO_ASSERT(w2);
      auto lent = co_await (*p)->WaitReadFrom();
      NIMBRA_CO_ASSERT(lent);
      auto content = lent->buffer.Content();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.data()), content.size()), more);
      EXPECT_EQ(lent->from, to);
    }
    (void)(*p)->Close();
    (void)(*a)->Close();
    // The server is still listening, so the refusal comes from the closed adapter.
    auto after = co_await (*a)->DialContext(task::Context(), m);
    NIMBRA_CO_ASSERT(!after);
    EXPECT_EQ(after.error().Message(), "closed");
    (void)(*l)->Close();
  });
}

}  // namespace
}  // namespace nimbra::outbound
