/*
 * Pins down the texts, parsers and address rules of the constant headers, along with kernel
 * release parsing and the packet adapter's key. Many tests build one record and change it step by
 * step, so an expectation often depends on the assignments above it and the order matters.
 * Expected strings are written out in full because they reach logs, profiles and REST replies.
 */
#include "constant/metadata.h"

#include <gtest/gtest.h>

#include "constant/features/features.h"
#include "constant/provider/provider.h"
#include "constant/sniffer/sniffer.h"
#include "constant/tunnel.h"

namespace nimbra::constant {
namespace {

// Dereferences the parse result unchecked, so it is only for literals known to be valid addresses.
net::IP IP(const char* s) { return *net::ParseIP(s); }

// Takes one record from no destination, to an IP, to a name beside the IP, showing that the name
// then wins in the text and in the address type.
TEST(Metadata, RemoteAndSourceAddresses) {
  Metadata m;
  m.DstPort = 443;
  EXPECT_EQ(m.RemoteAddress(), "<nil>:443");
  EXPECT_EQ(m.String(), "<nil>");
  EXPECT_EQ(m.AddrType(), 3);
  m.DstIP = IP("2001:db8::1");
  EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:443");
  EXPECT_EQ(m.AddrType(), 4);
  m.Host = "example.org";
  EXPECT_EQ(m.RemoteAddress(), "example.org:443");
  EXPECT_EQ(m.AddrType(), 3);
  EXPECT_EQ(m.String(), "example.org");

  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  EXPECT_FALSE(m.SourceValid());
  // The mapped form shows the difference between the two source views: SourceAddress prints it as
  // stored, in brackets, and SourceAddrPort unmaps it to 10.1.2.3.
  m.SrcIP = IP("::ffff:10.1.2.3");
  m.SrcPort = 5000;
  EXPECT_TRUE(m.SourceValid());
  EXPECT_EQ(m.SourceAddress(), "[::ffff:10.1.2.3]:5000");
  EXPECT_EQ(m.SourceAddrPort().String(), "10.1.2.3:5000");

  // UDPAddr only for UDP records with an IP; the IP is unmapped.
  EXPECT_FALSE(m.UDPAddr());
  m.NetWork = NetWork::UDP;
  m.DstIP = IP("::ffff:1.2.3.4");
  ASSERT_TRUE(m.UDPAddr());
  EXPECT_EQ(m.UDPAddr()->String(), "1.2.3.4:443");
  EXPECT_EQ(m.AddrPort().String(), "1.2.3.4:443");
}

// IPv4 text is formatted by hand: every octet width, both ends of the range.
TEST(Metadata, IPv4TextEveryOctetWidth) {
  // These addresses cover octets of one, two and three digits, zeros inside an octet (200, 100,
  // 10), and the longest text, 15 characters, which exactly fills the formatting buffer.
  for (const char* ip : {"0.0.0.0", "255.255.255.255", "1.20.3.200", "10.0.100.9", "127.0.0.1"})
    EXPECT_EQ(IPString(IP(ip)), ip);
  EXPECT_EQ(IPString(std::nullopt), "");
}

// Visits each branch of SourceDetail by adding process, then uid, then removing the process. The
// INNER case comes last, with the address and uid still set, to show that the type overrides them.
TEST(Metadata, SourceDetail) {
  Metadata m;
  m.SrcIP = IP("192.168.1.2");
  m.SrcPort = 7;
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:7");
  m.Process = "curl";
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:7(curl)");
  m.Uid = 1000;
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:7(curl, uid=1000)");
  m.Process.clear();
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:7(uid=1000)");
  m.Type = Type::INNER;
  EXPECT_EQ(m.SourceDetail(), "kestrum");
}

TEST(Metadata, SetRemoteAddress) {
  Metadata m;
  // Starts with a name so that the IP destination below has something to clear.
  m.Host = "old";
  ASSERT_TRUE(m.SetRemoteAddress("[::ffff:10.0.0.1]:53"));
  EXPECT_TRUE(m.Host.empty());
  ASSERT_TRUE(m.DstIP);
  EXPECT_TRUE(m.DstIP->is_v4());
  EXPECT_EQ(m.DstIP->to_string(), "10.0.0.1");
  EXPECT_EQ(m.DstPort, 53);

  // A port that is not a number is accepted and becomes 0; the name replaces the IP set just
  // before.
  ASSERT_TRUE(m.SetRemoteAddress("example.org:web"));
  EXPECT_EQ(m.Host, "example.org");
  EXPECT_FALSE(m.DstIP);
  EXPECT_EQ(m.DstPort, 0);

  // Port 9 is a marker: the next call has no port to split off and fails, and both the marker and
  // the old host must survive.
  m.DstPort = 9;
  EXPECT_FALSE(m.SetRemoteAddress("example.net"));
  EXPECT_EQ(m.Host, "example.org");
  EXPECT_EQ(m.DstPort, 9);
}

TEST(Metadata, SetRemoteAddr) {
  Metadata m;
  // An empty address is a success that leaves the record without a destination, hence not Valid.
  EXPECT_TRUE(m.SetRemoteAddr(net::Addr{}));
  EXPECT_FALSE(m.Valid());
  // A valid IP with a nonzero port takes the direct path, which also unmaps the address.
  ASSERT_TRUE(m.SetRemoteAddr(net::Addr::Udp({IP("::ffff:8.8.8.8"), 53})));
  EXPECT_EQ(m.DstIP->to_string(), "8.8.8.8");
  EXPECT_EQ(m.DstPort, 53);
  // Port 0: the text form decides.
  net::Addr custom{"tcp", {}, "example.com:8443"};
  ASSERT_TRUE(m.SetRemoteAddr(custom));
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 8443);
  EXPECT_FALSE(m.DstIP);
}

TEST(Metadata, PureCloneAndSwap) {
  auto m = std::make_shared<Metadata>();
  m->Host = "example.org";
  m->DstIP = IP("1.1.1.1");
  m->DNSMode = DNSMode::FakeIP;
  // Compares pointers, not contents: a fake-ip record must come back as the very same object, even
  // though it has both a name and an IP.
  EXPECT_EQ(Pure(m), m);
  m->DNSMode = DNSMode::Mapping;
  auto p = Pure(m);
  EXPECT_NE(p, m);
  EXPECT_TRUE(p->Host.empty());
  EXPECT_EQ(m->Host, "example.org");
  // Without an IP the name is all there is to dial, so Pure must keep it and return the record
  // itself.
  m->DstIP.reset();
  EXPECT_EQ(Pure(m), m);

  m->SrcGeoIP = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"cn"});
  auto c = m->Clone();
  EXPECT_EQ(c->SrcGeoIP, m->SrcGeoIP);  // shallow: shared lists

  // Gives both sides distinct values so that a pair left unswapped would show; Host has no source
  // counterpart and must not move.
  Metadata s;
  s.SrcIP = IP("10.0.0.1");
  s.SrcPort = 1;
  s.DstIP = IP("10.0.0.2");
  s.DstPort = 2;
  s.SrcIPASN = "a";
  s.DstIPASN = "b";
  s.Host = "h";
  s.SwapSrcDst();
  EXPECT_EQ(s.SrcIP->to_string(), "10.0.0.2");
  EXPECT_EQ(s.DstPort, 1);
  EXPECT_EQ(s.SrcIPASN, "b");
  EXPECT_EQ(s.Host, "h");
}

// Compares the whole text, so a renamed key, a changed order or a number turned into a string
// fails here. The fresh record covers the defaults, with null for the GeoIP lists.
TEST(Metadata, JSON) {
  Metadata fresh;
  EXPECT_EQ(fresh.MarshalJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
            R"("specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::SHADOWSOCKS;
  m.SrcIP = IP("::ffff:1.2.3.4");
  // Written with spare zero groups to show that the output is the shortened standard form,
  // "2001:db8::1".
  m.DstIP = IP("2001:db8:0:0::1");
  m.DstGeoIP = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"us", "lan"});
  m.DstPort = 443;
  m.InIP = IP("127.0.0.1");
  m.InPort = 7890;
  m.Host = "a<b>&c";
  m.DNSMode = DNSMode::Hosts;
  m.Uid = 1000;
  m.DSCP = 46;
  m.RawDstAddr = net::Addr::Tcp({IP("9.9.9.9"), 1});
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"udp","type":"ShadowSocks","sourceIP":"::ffff:1.2.3.4","destinationIP":"2001:db8::1",)"
            R"("sourceGeoIP":null,"destinationGeoIP":["us","lan"],"sourceIPASN":"","destinationIPASN":"",)"
            R"("sourcePort":"0","destinationPort":"443","inboundIP":"127.0.0.1","inboundPort":"7890",)"
            R"("inboundName":"","inboundUser":"","host":"a\u003cb\u003e\u0026c","dnsMode":"hosts","uid":1000,)"
            R"("process":"","processPath":"","specialProxy":"","specialRules":"","remoteDestination":"",)"
            R"("dscp":46,"sniffHost":""})");
}

// Names go in innermost first, so Last returns the first element and String drops the middle group
// "Auto".
TEST(Chain, TextAndLast) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ(Chain{}.Last(), "");
  EXPECT_EQ(Chain{"DIRECT"}.String(), "DIRECT");
  Chain c{"ss-node", "Auto", "Proxy"};
  EXPECT_EQ(c.String(), "Proxy[ss-node]");
  EXPECT_EQ(c.Last(), "ss-node");
}

// Checks entries at the ends and in the middle of the tables, where a text out of step with its
// enum would show, and values just outside, such as 20 for Type and -1 for RuleType, which must
// give the fallback.
TEST(Enumerations, Texts) {
  EXPECT_EQ(ToString(NetWork::ALLNet), "all");
  EXPECT_EQ(ToString(static_cast<NetWork>(3)), "invalid");
  EXPECT_EQ(ToString(Type::SOCKS4), "Socks4");
  EXPECT_EQ(ToString(Type::TRUSTTUNNEL), "TrustTunnel");
  EXPECT_EQ(ToString(Type::INNER), "Inner");
  EXPECT_EQ(ToString(static_cast<Type>(20)), "Unknown");
  EXPECT_EQ(ToString(AdapterType::LoadBalance), "LoadBalance");
  EXPECT_EQ(ToString(AdapterType::Shadowsocks), "Shadowsocks");
  EXPECT_EQ(ToString(AdapterType::GostRelay), "GostRelay");
  EXPECT_EQ(ToString(static_cast<AdapterType>(33)), "Unknown");
  EXPECT_EQ(ToString(RuleType::GEOSITE), "GeoSite");
  EXPECT_EQ(ToString(RuleType::MATCH), "Match");
  EXPECT_EQ(ToString(RuleType::NOT), "NOT");
  EXPECT_EQ(ToString(static_cast<RuleType>(-1)), "Unknown");
  EXPECT_EQ(ToString(DNSMode::Hosts), "hosts");
  EXPECT_EQ(ToString(static_cast<DNSMode>(4)), "unknown");
  EXPECT_EQ(ToString(static_cast<DNSPrefer>(9)), "dual");
  EXPECT_EQ(ToString(DNSPrefer::IPv6Prefer), "ipv6-prefer");
  EXPECT_EQ(ToString(static_cast<FilterMode>(3)), "unknown");
  EXPECT_EQ(ToString(TUNStack::TunMixed), "Mixed");
  EXPECT_EQ(ToString(static_cast<TUNStack>(3)), "unknown");
  EXPECT_EQ(ToString(sniffer::Type::QUIC), "QUIC");
  EXPECT_EQ(ToString(static_cast<sniffer::Type>(3)), "Unknown");
  EXPECT_EQ(ToString(provider::VehicleType::Inline), "Inline");
  EXPECT_EQ(ToString(static_cast<provider::VehicleType>(4)), "Unknown");
  EXPECT_EQ(ToString(provider::ProviderType::Rule), "Rule");
  EXPECT_EQ(ToString(provider::RuleFormat::MrsRule), "MrsRule");
  EXPECT_EQ(provider::Byte(provider::RuleBehavior::Classical), 2);
}

// Case handling differs by parser: modes and stacks accept any case, while ParseType,
// ParseBehavior and ParseRuleFormat refuse "socks5", "Domain" and "YAML".
TEST(Enumerations, Parsers) {
  EXPECT_EQ(*ParseDNSMode("Fake-IP"), DNSMode::FakeIP);
  EXPECT_EQ(*ParseDNSMode("REDIR-HOST"), DNSMode::Mapping);
  EXPECT_EQ(ParseDNSMode("hosts").error().Message(), "invalid mode");
  EXPECT_TRUE(ParseDNSMode("hosts").error().Is(ErrInvalidMode));
  EXPECT_EQ(ParseDNSPrefer("IPV6"), DNSPrefer::IPv6Only);
  // The preference parser has no error path, so an unknown word quietly becomes DualStack.
  EXPECT_EQ(ParseDNSPrefer("whatever"), DNSPrefer::DualStack);
  EXPECT_EQ(*ParseFilterMode("WhiteList"), FilterMode::FilterWhiteList);
  EXPECT_EQ(ParseFilterMode("grey").error().Message(), "invalid mode");
  EXPECT_EQ(*ParseTUNStack("SYSTEM"), TUNStack::TunSystem);
  EXPECT_EQ(*ParseTUNStack(kUserStackText), TUNStack::TunUser);
  EXPECT_EQ(ParseTUNStack("lwip").error().Message(), "invalid tun stack");

  EXPECT_EQ(*ParseType("SOCKS5"), Type::SOCKS5);
  EXPECT_EQ(*ParseType("INNER"), Type::INNER);
  EXPECT_EQ(ParseType("socks5").error().Message(), "unknown type: socks5");

  EXPECT_EQ(*provider::ParseBehavior("ipcidr"), provider::RuleBehavior::IPCIDR);
  EXPECT_EQ(provider::ParseBehavior("Domain").error().Message(), "unsupported behavior type: Domain");
  // An empty format is valid and means YAML.
  EXPECT_EQ(*provider::ParseRuleFormat(""), provider::RuleFormat::YamlRule);
  EXPECT_EQ(*provider::ParseRuleFormat("text"), provider::RuleFormat::TextRule);
  EXPECT_EQ(provider::ParseRuleFormat("YAML").error().Message(), "unsupported format type: YAML");
}

TEST(Features, KernelRelease) {
  auto v = features::ParseOSRelease("6.1.0-18-amd64");
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.build, 0u);
  // Two parts only: build falls back to 0, as do all the parts when the text does not start with a
  // digit.
  v = features::ParseOSRelease("5.15");
  EXPECT_EQ(v.minor, 15u);
  EXPECT_EQ(v.build, 0u);
  v = features::ParseOSRelease("junk");
  EXPECT_EQ(v.major, 0u);
  // Asks the kernel the test runs on, so it needs a major version of at least 3.
  EXPECT_GT(features::OSVersionMajor(), 2u);
#if defined(__x86_64__)
  EXPECT_FALSE(features::BuildAmd64Level().empty());
#endif
}

// A minimal packet with fixed data and address. The test keeps its own pointer to it, so dropped
// can be read after the adapter has forwarded the call.
class FakePacket : public UDPPacket {
 public:
  net::ConstBytes Data() const override { return net::AsBytes("hi"); }
  void Drop() override { dropped = true; }
  net::Addr LocalAddr() const override { return net::Addr::Udp({IP("127.0.0.1"), 5353}); }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort) override { co_return b.size(); }
  bool dropped = false;
};

TEST(PacketAdapter, KeyAndPassThrough) {
  auto p = std::make_shared<FakePacket>();
  auto m = std::make_shared<Metadata>();
  auto a = NewPacketAdapter(p, m);
  // No association is supplied by the fake, and the expected key is the local address text, the
  // form used when the association is 0.
  EXPECT_EQ(a->Key(), "127.0.0.1:5353");
  EXPECT_EQ(a->Metadata(), m);
  EXPECT_EQ(net::AsText(a->Data()), "hi");
  a->Drop();
  EXPECT_TRUE(p->dropped);
}

}  // namespace
}  // namespace nimbra::constant
