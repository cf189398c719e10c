/*
 * Runs the dispatcher against in-memory TCP streams and recorded QUIC packets and checks both the
 * verdict and the metadata left behind. The TCP tests go through Sniff, which also reports whether
 * the stream was peeked at, so a connection skipped early can be told from one that was examined
 * in vain. The QUIC tests go through RunQuicFlow, which sends packets into the wrapped sender and
 * then asks for the result, with a Recorder at the end of the chain.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/net/bufconn.h"
#include "common/net/deadline/pipe.h"
#include "common/task/spawn.h"
#include "component/sniffer/sniffer.h"

namespace nimbra::sniffer::dispatcher_test {
namespace {

using constant::Metadata;

struct Suffix : constant::DomainMatcher {
  std::string s;
  explicit Suffix(std::string v) : s(std::move(v)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s); }
};
struct ExactIP : constant::IpMatcher {
  net::IP ip;
  // The literal must parse, since the result is dereferenced unchecked.
  explicit ExactIP(std::string_view v) : ip(*net::ParseIP(v)) {}
  bool MatchIp(const net::IP& i) const override { return i == ip; }
};

utils::IntRanges<uint16_t> Port(uint16_t p) { return utils::IntRanges<uint16_t>({utils::Range<uint16_t>(p, p)}); }

// Leaves Host empty, so together with PureIP the connection qualifies for sniffing without a force
// rule.
Metadata ByIP(std::string_view dst, uint16_t port) {
  Metadata m;
  m.SrcIP = *net::ParseIP("10.1.1.1");
  m.SrcPort = 40000;
  m.DstIP = *net::ParseIP(dst);
  m.DstPort = port;
  return m;
}

// `sniffed` is the return value of TCPSniff, `m` the metadata after it, and `peeked` tells whether
// the stream was looked at.
struct Outcome {
  bool sniffed = false;
  bool peeked = false;
  Metadata m;
};

// Runs TCPSniff over an in-memory stream whose client wrote `data` first.
Outcome Sniff(Dispatcher& d, Metadata m, std::string data) {
  Outcome out;
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = net::deadline::Pipe(ex);
    // The write runs as its own task so that it and the sniff can both make progress. The lambda
    // captures nothing and takes its arguments by value, because the coroutine may outlive the
    // lambda object.
    task::Spawn(ex, [](net::ConnPtr c, std::string d) -> Task<void> {
      auto w = co_await c->Write(net::AsBytes(d));
      (void)w;
    }(client, data));
    net::BufferedConn conn(server);
    out.sniffed = co_await d.TCPSniff(conn, m);
    out.peeked = conn.Peeked();
    (void)client->Close();
    (void)conn.Close();
  });
  // Copied after the run, as TCPSniff changes its metadata argument in place.
  out.m = m;
  return out;
}

Config PureIP() {
  Config c;
  c.enable = true;
  c.parse_pure_ip = true;
  return c;
}

// For configs that must be valid; a test that expects an error calls Dispatcher::New itself.
std::shared_ptr<Dispatcher> Make(Config cfg) {
  auto [d, err] = Dispatcher::New(cfg);
  EXPECT_FALSE(err);
  return d;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: web.sniff.test\r\n\r\n";

TEST(SnifferDispatcher, OverrideOrOnlyRecord) {
  Config cfg = PureIP();
  cfg.sniffers[Type::HTTP] = {true, Port(8080)};
  auto r = Sniff(*Make(cfg), ByIP("127.0.0.1", 8080), kGet);
  EXPECT_TRUE(r.sniffed);
  EXPECT_EQ(r.m.Host, "web.sniff.test");
  EXPECT_EQ(r.m.SniffHost, "web.sniff.test");
  EXPECT_FALSE(r.m.DstIP);

  // Same request with the override off: the name is recorded in SniffHost, while Host and DstIP
  // keep their values.
  cfg.sniffers[Type::HTTP].override_dest = false;
  r = Sniff(*Make(cfg), ByIP("127.0.0.1", 8080), kGet);
  EXPECT_TRUE(r.sniffed);
  EXPECT_EQ(r.m.Host, "");
  EXPECT_EQ(r.m.SniffHost, "web.sniff.test");
  EXPECT_TRUE(r.m.DstIP);
}

TEST(SnifferDispatcher, WhoIsNotSniffed) {
  Config cfg = PureIP();
  cfg.sniffers[Type::HTTP] = {true, Port(8080)};
  cfg.force_domain = {std::make_shared<Suffix>(".forced.test")};
  cfg.skip_dst_address = {std::make_shared<ExactIP>("10.9.9.9")};
  cfg.skip_src_address = {std::make_shared<ExactIP>("10.1.1.2")};
  auto d = Make(cfg);
  // None of these cases may touch the stream: each is turned away by ShouldOverride or by the port
  // check, both of which come before the first peek.
  struct Case {
    const char* what;
    Metadata m;
    bool peeked;
  } cases[] = {
      {"skipped destination", ByIP("10.9.9.9", 8080), false},
      {"skipped source", [] { auto m = ByIP("127.0.0.1", 8080); m.SrcIP = *net::ParseIP("10.1.1.2"); return m; }(),
       false},
      {"named, not forced", [] { auto m = ByIP("127.0.0.1", 8080); m.Host = "x.test"; return m; }(), false},
      {"other port", ByIP("127.0.0.1", 8081), false},
  };
  for (auto& c : cases) {
    auto r = Sniff(*d, c.m, kGet);
    EXPECT_FALSE(r.sniffed) << c.what;
    EXPECT_EQ(r.peeked, c.peeked) << c.what;
  }
  auto forced = ByIP("10.9.9.9", 8080);
  forced.Host = "a.forced.test";
  EXPECT_FALSE(Sniff(*d, forced, kGet).sniffed);  // skip-dst wins over force-domain
  // With an address outside the skip list, the force rule applies although the connection already
  // has a name.
  forced.DstIP = *net::ParseIP("127.0.0.1");
  EXPECT_TRUE(Sniff(*d, forced, kGet).sniffed);

  Config tls = PureIP();
  tls.sniffers[Type::TLS] = {true, {}};  // empty ports: 443 only
  // Port 8443 lies outside the default range, so the TLS bytes are never looked at.
  EXPECT_FALSE(Sniff(*Make(tls), ByIP("127.0.0.1", 8443), "\x16\x03\x01").peeked);
}

TEST(SnifferDispatcher, UnusableHosts) {
  Config cfg = PureIP();
  cfg.sniffers[Type::HTTP] = {true, Port(80)};
  cfg.skip_domain = {std::make_shared<Suffix>(".skip.test")};
  auto d = Make(cfg);
  // They fail at different points: the address is refused while the Host value is parsed, whereas
  // "a..b" with its empty label and the name in skip_domain are read and then turned down by
  // DomainCanReplace.
  for (auto host : {"1.2.3.4", "a..b", "www.skip.test"}) {
    auto r = Sniff(*d, ByIP("127.0.0.1", 80), fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host));
    EXPECT_FALSE(r.sniffed) << host;
    EXPECT_EQ(r.m.Host, "") << host;
  }
}

TEST(SnifferDispatcher, FailureCacheSkipsAndForgets) {
  Config cfg = PureIP();
  cfg.sniffers[Type::HTTP] = {true, Port(80)};
  auto d = Make(cfg);
  int64_t now = 1000;
  // Comes before the first sniff, because SetClock starts a new, empty cache.
  d->SetClock([&] { return now; });
  auto m = ByIP("10.0.0.1", 80);
  for (int i = 0; i < 6; i++) {
    // The text matches no HTTP method, so each round adds one failure. The clock moves by 10 a
    // round, far below the age limit of 600.
    EXPECT_TRUE(Sniff(*d, m, "SSH-2.0-x\r\n").peeked);
    now += 10;
  }
  EXPECT_EQ(d->FailureCount(m), 6);
  // The request itself is valid; the count of 6 alone keeps it from being read.
  EXPECT_FALSE(Sniff(*d, m, kGet).peeked);  // skipped at once
  // One more than the cache age, counted from a moment after the last failure was stored.
  now += 601;
  EXPECT_TRUE(Sniff(*d, m, kGet).sniffed);  // the entry expired
  EXPECT_EQ(d->FailureCount(m), 0);
}

TEST(SnifferDispatcher, UnknownKindGivesAnOffDispatcher) {
  Config cfg;
  cfg.enable = true;
  // Not a known kind, so NewSniffer falls through its switch.
  cfg.sniffers[static_cast<Type>(7)] = {};
  auto [d, err] = Dispatcher::New(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "unsupported sniffer");
  // The config asked for an enabled dispatcher, but the one returned with an error is off.
  EXPECT_FALSE(d->Enable());
}

// --- UDP ---------------------------------------------------------------------

struct Datagram : constant::UDPPacket {
  std::vector<uint8_t> b;
  explicit Datagram(std::vector<uint8_t> v) : b(std::move(v)) {}
  net::ConstBytes Data() const override { return std::as_bytes(std::span(b)); }
  void Drop() override {}
  net::Addr LocalAddr() const override { return net::Addr::Udp(net::AddrPort(*net::ParseIP("10.1.1.1"), 40000)); }
  Task<Result<size_t>> WriteBack(net::ConstBytes, net::AddrPort) override { co_return 0; }
};

// Stands in for the flow's real sender: it notes the size of each packet handed on and whether
// DoSniff got through to it.
struct Recorder : constant::PacketSender {
  std::vector<size_t> sizes;
  bool sniffed = false;
  void AddMapping(const Metadata&, const Metadata&) override {}
  void Close() override {}
  Task<Result<>> DoSniff(constant::MetadataPtr) override {
    sniffed = true;
    co_return Ok();
  }
  void Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override {}
  net::IP RestoreReadFrom(const net::IP& f) override { return f; }
  void Send(constant::PacketAdapterPtr p) override { sizes.push_back(p->Data().size()); }
};

// Reads pairs of a name and a hex string, divided by white space. Two digits make one byte, so
// "0aff" gives 10 and 255, and a name that appears again has its bytes appended.
std::map<std::string, std::vector<uint8_t>> Fixtures() {
  std::ifstream f(std::string(NIMBRA_SNIFFER_TESTDATA) + "/quic_initials.txt");
  std::map<std::string, std::vector<uint8_t>> out;
  std::string name, hex;
  while (f >> name >> hex) {
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out[name].push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Sends the packets through the flow's sender as the tunnel does, then asks
// for the sniff result the way the flow's set-up does.
Metadata RunQuicFlow(std::chrono::milliseconds wait, const std::vector<std::vector<uint8_t>>& packets,
                     std::shared_ptr<Recorder> inner) {
  Config cfg = PureIP();
  std::vector<std::pair<std::shared_ptr<BaseSniffer>, SnifferConfig>> list;
  // Built by hand rather than through Dispatcher::New, which offers no way to set the QUIC wait.
  list.emplace_back(NewQuicSniffer(Port(443), QuicOptions{wait}), SnifferConfig{true, Port(443)});
  auto d = std::make_shared<Dispatcher>(cfg, std::move(list));
  auto m = std::make_shared<Metadata>(ByIP("127.0.0.1", 443));
  m->NetWork = constant::NetWork::UDP;
  std::vector<constant::PacketAdapterPtr> adapters;
  for (const auto& p : packets) adapters.push_back(constant::NewPacketAdapter(std::make_shared<Datagram>(p), m));
  auto sender = d->UDPSniff(adapters.front(), inner);
  // The flow must get a wrapper here; the plain sender would mean that no QUIC sniffer took it.
  EXPECT_NE(sender.get(), inner.get());
  // DoSniff receives a clone, so the name checked by the tests is the one written to the metadata
  // given to that call.
  auto flow = m->Clone();
  task::RunSyncVoid([&]() -> Task<void> {
    // The packets go in before the result is asked for, so DoSniff finds what they brought.
    for (auto& a : adapters) sender->Send(a);
    auto r = co_await sender->DoSniff(flow);
    EXPECT_TRUE(r);
  });
  // The wrapper must pass the DoSniff call on to the sender it wraps.
  EXPECT_TRUE(inner->sniffed);
  return *flow;
}

TEST(SnifferDispatcher, QuicFlowFindsTheNameAcrossPackets) {
  auto fx = Fixtures();
  auto inner = std::make_shared<Recorder>();
  // The second part goes first, so the stream has to be put together by offset and not by arrival.
  auto m = RunQuicFlow(std::chrono::seconds(30), {fx["part2"], fx["part1"], fx["whole"]}, inner);
  EXPECT_EQ(m.Host, "quic.sniff.test");
  EXPECT_FALSE(m.DstIP);
  // Every packet is handed on, in order, whether or not it was examined.
  EXPECT_EQ(inner->sizes, (std::vector<size_t>{fx["part2"].size(), fx["part1"].size(), fx["whole"].size()}));
}

TEST(SnifferDispatcher, QuicFlowWithoutWholeHelloEndsUnchanged) {
  auto fx = Fixtures();
  auto inner = std::make_shared<Recorder>();
  // With a wait of 0 and one part of the hello, DoSniff must end without a name and without an
  // error, leaving address and host as they were.
  auto m = RunQuicFlow(std::chrono::milliseconds(0), {fx["part1"]}, inner);
  EXPECT_EQ(m.Host, "");
  EXPECT_TRUE(m.DstIP);
  EXPECT_EQ(inner->sizes.size(), 1u);
}

}  // namespace
}  // namespace nimbra::sniffer::dispatcher_test
