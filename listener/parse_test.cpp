/*
 * Checks listeners from YAML text to open ports. The first tests parse entries and inspect the
 * errors, the recorded options and their equality; the Named tests also listen, connect over
 * loopback and check that ports are free again after a close or a failure. LogTap lets them count
 * log lines. The allowed-IP list is shared by the whole process, so a test that narrows it has to
 * widen it again.
 */
#include "listener/parse.h"

#include <gtest/gtest.h>

#include "common/peers/peers.h"
#include "common/yaml/yaml.h"
#include "component/ca/ca.h"
#include "listener/inbound/access.h"
#include "listener/inbound/inbounds.h"
#include "listener/inbound/mieru.h"
#include "listener/inbound/snell.h"
#include "listener/listener.h"
#include "listener/socks/testing.h"
#include "log/log.h"

namespace nimbra::listener::parse_test {
namespace {

using namespace socks::testing;

// YAML errors and listener errors come back the same way, so a row that accepts any failure would
// also pass on malformed text.
Result<std::shared_ptr<constant::InboundListener>> Parse(std::string_view yaml_text) {
  auto n = yaml::Parse(yaml_text);
  if (!n) return Fail(n.error());
  return ParseListener(*n);
}

// The cast is to a reference, so a record of another option type throws std::bad_cast and does not
// yield a null.
template <class Opt>
const Opt& OptionOf(const constant::InboundListener& l) {
  auto cfg = l.Config();
  return dynamic_cast<const inbound::OptionConfig<Opt>&>(*cfg).Option();
}

// Listeners here may open TCP and UDP on one port: a port free for both.
uint16_t FreePort() { return peers::FreePort(); }

// Tells whether a loopback port has been released, by binding it for a moment. The type is
// SOCK_STREAM or SOCK_DGRAM, as the two have separate port spaces.
bool Bindable(uint16_t port, int type) {
  int fd = ::socket(AF_INET, type, 0);
  // With address reuse on, old TCP connections still in TIME_WAIT do not fail the bind, while a
  // socket that is still listening does.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(ParseListener, Errors) {
  struct Case {
    const char* yaml;
    const char* err;  // exact text, or nullptr when any failure will do
  } cases[] = {
      {"{name: a, port: 1}", "missing type"},
      {"{type: 1, name: a}", "missing type"},
      {"{type: HTTP, name: a}", "unsupport proxy type: HTTP"},
      {"{type: carrier-pigeon, name: a}", "unsupport proxy type: carrier-pigeon"},
      {"{type: http, port: 1}", "'' has unset fields: name"},
      {"{type: tunnel, name: t, port: 1}", "'' has unset fields: network, target"},
      {"{type: socks, name: a, listen: localhost}", nullptr},  // not an IP literal
      {"{type: socks, name: a, port: 'x-y'}", nullptr},
      {"{type: mixed, name: a, udp: maybe}", nullptr},
      {"{type: mieru, name: a}", "'' has unset fields: transport, users"},
      {"{type: mieru, name: a, port: 1, transport: tcp, users: {u: p}}",
       "failed to build mieru server config: failed to validate mieru option: transport must be TCP or UDP"},
      {"{type: mieru, name: a, port: 1, transport: TCP, users: {}}",
       "failed to build mieru server config: failed to validate mieru option: users is empty"},
      {"{type: mieru, name: a, port: 1, transport: UDP, users: {u: ''}}",
       "failed to build mieru server config: failed to validate mieru option: password is empty"},
      {"{type: mieru, name: a, port: 1, transport: TCP, users: {u: p}, traffic-pattern: 'CA=='}",
       "failed to build mieru server config: failed to validate mieru option: failed to decode traffic pattern "
       "\"CA==\": mieru: malformed traffic pattern"},
      {"{type: mieru, name: a, transport: TCP, users: {u: p}}", "failed to build mieru server config: port is not set"},
      {"{type: hysteria2-realm, name: a, port: 1}", "'' has unset fields: token"},
      {"{type: hysteria2, name: a, port: 1}", nullptr},  // no certificate
      {"{type: tuic, name: a, port: 1}", nullptr},  // no certificate, no token
      {"{type: snell, name: a, port: 1, psk: k, version: 3}", "snell inbound version 3 is not supported"},
  };
  for (const auto& c : cases) {
    // Names the YAML row in a failure, since all rows share the assertions below.
    SCOPED_TRACE(c.yaml);
    auto l = Parse(c.yaml);
    ASSERT_FALSE(l.has_value());
    // Rows with a null text stop at the check above: they must fail, but their wording is left
    // open.
    if (c.err) {
      EXPECT_EQ(l.error().Message(), c.err);
    }
  }
}

TEST(ParseListener, DefaultsAndAddresses) {
  struct Case {
    const char* yaml;
    bool udp;
    // The expected address list, one host:port for each port. In the last row comma and slash both
    // separate, the range 7891-7892 expands, and the repeated 7890 stays in its place, giving four
    // addresses.
    const char* raw;
  } cases[] = {
      {"{type: socks, name: s}", true, "0.0.0.0:0"},
      {"{type: mixed, name: m, udp: false, port: 7890}", false, "0.0.0.0:7890"},
      {"{type: tproxy, name: t, port: '*'}", true, "0.0.0.0:0"},
      {"{type: socks, name: s, listen: '::1', port: 8080}", true, "[::1]:8080"},
      {"{type: socks, name: s, Listen: 127.0.0.1, port: '7890,7891-7892/7890'}", true,
       "127.0.0.1:7890,127.0.0.1:7891,127.0.0.1:7892,127.0.0.1:7890"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto l = Parse(c.yaml);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    EXPECT_EQ((*l)->RawAddress(), c.raw);
    auto cfg = (*l)->Config();
    bool udp = false;
    // At most one of the three casts matches the record, so udp is set by the row's own type and
    // stays false if none does.
    if (auto* s = dynamic_cast<const inbound::OptionConfig<inbound::SocksOption>*>(cfg.get())) udp = s->Option().UDP;
    if (auto* m = dynamic_cast<const inbound::OptionConfig<inbound::MixedOption>*>(cfg.get())) udp = m->Option().UDP;
    if (auto* t = dynamic_cast<const inbound::OptionConfig<inbound::TProxyOption>*>(cfg.get())) udp = t->Option().UDP;
    EXPECT_EQ(udp, c.udp);
  }
  // A mieru listener reports its configured address; each port range is
  // one binding of the server, a single port a port.
  auto mi = Parse("{type: mieru, name: m, listen: 127.0.0.1, port: '7000,7001-7003', transport: UDP, users: {u: p}}");
  ASSERT_TRUE(mi.has_value()) << mi.error().Message();
  EXPECT_EQ((*mi)->Address(), "127.0.0.1:7000,127.0.0.1:7001,127.0.0.1:7002,127.0.0.1:7003");
  // Plain auto makes a copy of the option, which the calls below then use.
  auto mo = OptionOf<inbound::MieruOption>(**mi);
  auto mb = inbound::Base::New(mo.base);
  ASSERT_TRUE(mb.has_value());
  auto sc = inbound::BuildMieruServerConfig(mo, mb->Ports());
  ASSERT_TRUE(sc.has_value()) << sc.error().Message();
  // Two bindings for four addresses: 7000 stands alone, and 7001-7003 stays one range where
  // Address() lists its three ports singly.
  ASSERT_EQ(sc->ports.size(), 2u);
  EXPECT_EQ(sc->ports[0].port, 7000);
  EXPECT_EQ(sc->ports[1].port_range, "7001-7003");
  EXPECT_EQ(sc->ports[1].protocol, mieru::TransportProtocol::kUDP);
  // An absent "listen" is written back into the record.
  auto s = Parse("{type: redir, name: r, port: 1}");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(OptionOf<inbound::RedirOption>(**s).base.Listen, "0.0.0.0");
  // The whole record as text. The port was a YAML number but is kept as the string "1", since a
  // port may also be a list or a range.
  EXPECT_EQ(inbound::OptionText(OptionOf<inbound::RedirOption>(**s)),
            R"({"NameStr":"r","Listen":"0.0.0.0","Port":"1","SpecialRules":"","SpecialProxy":""})");
  // Keys with underscores or another letter case fill the dashed keys.
  auto h = Parse("{type: http, name: h, Client_Auth_Type: request, ECH-KEY: k}");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(OptionOf<inbound::HTTPOption>(**h).ClientAuthType, "request");
  EXPECT_EQ(OptionOf<inbound::HTTPOption>(**h).EchKey, "k");
  // Has no port key, so the record below shows an empty Port, and "proxy" turns up there as
  // SpecialProxy.
  auto t = Parse("{type: tunnel, name: t, network: [tcp, udp], target: '1.2.3.4:53', proxy: P}");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(inbound::OptionText(OptionOf<inbound::TunnelOption>(**t)),
            R"({"NameStr":"t","Listen":"0.0.0.0","Port":"","SpecialRules":"","SpecialProxy":"P",)"
            R"("Network":["tcp","udp"],"Target":"1.2.3.4:53"})");
}

// Version 0 is served as 4 and the record says so; UDP is on unless refused.
TEST(ParseListener, SnellDefaults) {
  // The entry gives no version and no udp, so both come from defaults. MODE in capitals shows that
  // letter case is ignored in nested keys too.
  auto l = Parse("{type: snell, name: s, port: 1, psk: k, obfs-opts: {MODE: http}}");
  ASSERT_TRUE(l) << l.error().Message();
  const auto& o = OptionOf<inbound::SnellOption>(**l);
  EXPECT_EQ(o.Version, 4);
  EXPECT_TRUE(o.UDP);
  EXPECT_EQ(o.ObfsOpts.Mode, "http");
}

TEST(ParseListener, Equality) {
  // Dereferences the parse result unchecked, so it may only be given entries that parse.
  auto cfg = [](const char* y) { return (*Parse(y))->Config(); };
  // Equal because the default listen address is written into the record, which makes leaving it
  // out the same as spelling it out.
  EXPECT_TRUE(cfg("{type: socks, name: a, port: 1}")->Equal(*cfg("{type: socks, name: a, port: 1, listen: 0.0.0.0}")));
  EXPECT_FALSE(cfg("{type: socks, name: a, port: 1}")->Equal(*cfg("{type: socks, name: a, port: 1, rule: r}")));
  // The same keys under another type: the type of the option counts as well as its values.
  EXPECT_FALSE(cfg("{type: redir, name: a, port: 1}")->Equal(*cfg("{type: socks, name: a, port: 1}")));
  // A missing users list and an empty one must differ, because they select different auth stores,
  // as the AuthStores test shows.
  EXPECT_FALSE(cfg("{type: http, name: a}")->Equal(*cfg("{type: http, name: a, users: []}")));
  EXPECT_TRUE(cfg("{type: tunnel, name: a, network: [tcp], target: 'h:1'}")
                  ->Equal(*cfg("{type: tunnel, name: a, network: [tcp], target: 'h:1'}")));
  // The order of a list counts: [tcp, udp] is not [udp, tcp].
  EXPECT_FALSE(cfg("{type: tunnel, name: a, network: [tcp, udp], target: 'h:1'}")
                   ->Equal(*cfg("{type: tunnel, name: a, network: [udp, tcp], target: 'h:1'}")));
}

// Three cases: no users key gives the default store, an empty list gives the store without
// authentication, and a filled list gives a store of its own.
TEST(ParseListener, AuthStores) {
  inbound::AuthUsers absent;
  EXPECT_EQ(inbound::GetAuthStore(absent), socks::DefaultAuthStore());
  EXPECT_EQ(inbound::GetAuthStore(inbound::AuthUsers::Empty()), socks::NoAuthStore());
  inbound::AuthUsers two{{"a", "1"}, {"b", "2"}};
  auto store = inbound::GetAuthStore(two);
  ASSERT_NE(store, socks::DefaultAuthStore());
  auto a = store->Authenticator();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Verify("a", "1"));
  EXPECT_TRUE(a->Verify("b", "2"));
  // Both strings exist in the list but belong to different users, so the password must be matched
  // to its own user.
  EXPECT_FALSE(a->Verify("a", "2"));
  EXPECT_NE(inbound::GetAuthStore(two), store);  // a new store each call
}

// Counts log events from its construction on, so it has to exist before the action whose lines are
// counted. Events received are kept in seen_, because a later Count with another text must still
// find those an earlier call took from the subscription.
class LogTap {
 public:
  LogTap() : sub_(log::Subscribe()) {}
  ~LogTap() { log::UnSubscribe(sub_); }
  size_t Count(log::LogLevel level, std::string_view part) {
    while (auto e = sub_->TryReceive()) seen_.push_back(*e);
    size_t n = 0;
    // The comparison binds tighter than &&, and the bool adds 1 for an event that has both the
    // level and the text.
    for (const auto& e : seen_) n += e.LogLevel == level && e.Payload.find(part) != std::string::npos;
    return n;
  }

 private:
  log::SubscriptionPtr sub_;
  std::vector<log::Event> seen_;
};

TEST(NamedTunnel, TwoPortsBothNetworks) {
  LogTap tap;
  DirectTunnel tunnel;  // UDP: echoes; TCP: dials the target
  Origin origin;
  uint16_t p1 = FreePort(), p2 = FreePort();
  // Doubled braces are how fmt writes a literal brace, so the result is a YAML flow mapping.
  auto l = Parse(fmt::format("{{type: tunnel, name: tn, listen: 127.0.0.1, port: '{},{}', network: [tcp, udp, icmp], "
                             "target: '127.0.0.1:{}', proxy: PX}}",
                             p1, p2, origin.Port()));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  ASSERT_TRUE((*l)->Listen(tunnel).has_value());
  // Grouped by network first and by port second: both tcp addresses, then both udp ones.
  EXPECT_EQ((*l)->Address(), fmt::format("tcp://127.0.0.1:{0},tcp://127.0.0.1:{1},udp://127.0.0.1:{0},udp://127.0.0.1:{1}",
                                         p1, p2));
  // The unknown network is reported once for each port, so two ports give two warnings, and the
  // known networks are still served.
  EXPECT_EQ(tap.Count(log::LogLevel::WARNING, "unknown network type: icmp, passed"), 2u);
  // One line for the whole listener, although it opened four sockets.
  EXPECT_EQ(tap.Count(log::LogLevel::INFO, fmt::format("Tunnel[tn](127.0.0.1:{})proxy listening at: tcp://", origin.Port())),
            1u);
  // TCP is tried on the second port and UDP on the first, so both ports and both networks are used
  // with two clients.
  int fd = Connect(p2);
  ASSERT_GE(fd, 0);
  Send(fd, "GET /t HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(RecvUntil(fd, "GET /t").find("200 OK"), std::string::npos);
  ::close(fd);
  int u = Connect(p1, SOCK_DGRAM);
  Send(u, "dg");
  EXPECT_EQ(Recv(u, 2), "dg");
  ::close(u);
  auto seen = tunnel.Seen();
  // One record for the TCP connection and one for the datagram.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& m : seen) {
    EXPECT_EQ(m.InName, "tn");
    EXPECT_EQ(m.SpecialProxy, "PX");
    EXPECT_EQ(m.Type, constant::Type::TUNNEL);
  }
  EXPECT_TRUE((*l)->Close().has_value());
  // Both ports must be free for both networks, so a socket left open on any of the four pairs
  // would show.
  for (auto p : {p1, p2}) {
    EXPECT_TRUE(Bindable(p, SOCK_STREAM));
    EXPECT_TRUE(Bindable(p, SOCK_DGRAM));
  }
}

TEST(NamedRedir, TwoPortsOneLine) {
  LogTap tap;
  DirectTunnel tunnel;
  uint16_t p1 = FreePort(), p2 = FreePort();
  // The slash separates ports just as a comma does.
  auto l = Parse(fmt::format("{{type: redir, name: rd, listen: 127.0.0.1, port: '{}/{}'}}", p1, p2));
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE((*l)->Listen(tunnel).has_value());
  auto addr = fmt::format("127.0.0.1:{},127.0.0.1:{}", p1, p2);
  EXPECT_EQ((*l)->Address(), addr);
  // Both addresses appear in a single line, joined by a comma as in Address().
  EXPECT_EQ(tap.Count(log::LogLevel::INFO, "Redir[rd] proxy listening at: " + addr), 1u);
  EXPECT_TRUE((*l)->Close().has_value());
  EXPECT_TRUE(Bindable(p1, SOCK_STREAM));
  EXPECT_TRUE(Bindable(p2, SOCK_STREAM));
}

// The LAN check of the general ports also guards a named inbound whose users
// list is present but empty (it authenticates nobody); one with users of its
// own authenticates them instead.
TEST(NamedSocks, LanCheckUnlessItHasUsers) {
  inbound::SetAllowedIPs({*cidr::ParsePrefix("10.0.0.0/8")});  // loopback clients are outside the LAN lists
  DirectTunnel tunnel;
  struct Case {
    // Spliced into the YAML with its own trailing comma, so the empty string leaves the key out
    // altogether.
    const char* users;
    bool served;
  } cases[] = {{"", false}, {"users: [],", false}, {"users: [{username: u, password: p}],", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.users);
    uint16_t port = FreePort();
    auto l = Parse(fmt::format("{{type: socks, name: s, listen: 127.0.0.1, {} port: {}}}", c.users, port));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    ASSERT_TRUE((*l)->Listen(tunnel).has_value());
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    Send(fd, std::string("\x05\x01\x02", 3));  // offers user/password only
    auto reply = Recv(fd, 2);
    // A served client gets a two-byte method reply. One turned away by the LAN check gets fewer
    // bytes, so the size alone tells the cases apart.
    EXPECT_EQ(reply.size() == 2, c.served) << "reply bytes " << reply.size();
    ::close(fd);
    EXPECT_TRUE((*l)->Close().has_value());
  }
  // Puts the process-wide list back to everything, since later tests also connect from loopback.
  inbound::SetAllowedIPs({*cidr::ParsePrefix("0.0.0.0/0"), *cidr::ParsePrefix("::/0")});
}

// YAML double-quoted text of a PEM block.
std::string Quoted(const std::string& pem) {
  // Line breaks must be written as the escape \n, because YAML folds a raw line break inside
  // double quotes into a space and would ruin the PEM. "A", a line break and "B" become "A\nB" on
  // one line.
  std::string out = "\"";
  for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// What cannot be served as asked fails to listen; nothing runs in the clear.
TEST(NamedHttp, TlsItCannotServeIsRefusedNotServedPlain) {
  DirectTunnel tunnel;
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair.has_value());
  // A valid pair, so the rows that include it get past the certificate check and fail on the
  // setting under test.
  const std::string cert = "certificate: " + Quoted(pair->CertPEM) + ", private-key: " + Quoted(pair->KeyPEM);
  struct Case {
    std::string keys;
    std::string err;  // a part of the error text
  } cases[] = {
      {cert + ", ech-key: k.pem", "parse ECH keys failed, maybe format error:invalid ECH keys pem"},
      {"reality-config: {private-key: abc, dest: a.test:443, server-names: [a.test], short-id: [\"\"]}", "invalid private key"},
      {cert + ", reality-config: {private-key: abc, dest: a.test:443, server-names: [a.test], short-id: [\"\"]}", "certificate is unavailable in reality"},
      {"client-auth-type: request, reality-config: {private-key: abc, dest: a.test:443, server-names: [a.test], short-id: [\"\"]}", "client-auth is unavailable in reality"},
      {"certificate: " + Quoted(pair->CertPEM), "certificate and private-key must be given together"},
      {"client-auth-type: require-any", "need certificate and private-key"},
      {"client-auth-cert: roots.pem", "need certificate and private-key"},
      {"certificate: /nonexistent/c.pem, private-key: /nonexistent/k.pem", "parse certificate failed"},
  };
  // All eight rows run for each of the three types, 24 combinations in all, because the three must
  // refuse alike.
  for (const auto& type : {"http", "socks", "mixed"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(type) + ": " + c.err);
      uint16_t port = FreePort();
      auto l = Parse(fmt::format("{{type: {}, name: h, listen: 127.0.0.1, port: {}, {}}}", type, port, c.keys));
      // Parsing accepts these entries; the TLS settings are first checked in Listen.
      ASSERT_TRUE(l.has_value()) << l.error().Message();
      auto r = (*l)->Listen(tunnel);
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
      // The port can still be bound, which shows that no plain listener was left on it.
      EXPECT_TRUE(Bindable(port, SOCK_STREAM));
      // Closing a listener that never came up must succeed too.
      EXPECT_TRUE((*l)->Close().has_value());
    }
  }
}

// Through the manager: a second port that cannot be opened stops the first
// again and leaves the name out of the running table.
TEST(NamedInManager, FailedSecondPortClosesFirst) {
  LogTap tap;
  DirectTunnel tunnel;
  uint16_t p1 = FreePort(), p2 = FreePort();
  // Occupies p2 without address reuse and listens on it, so the listener's own TCP bind there has
  // to fail.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(p2);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(blocker, 1);
  // p1 is listed first, so it is already open when p2 fails, and there is something to undo.
  auto l = Parse(fmt::format("{{type: mixed, name: mx, listen: 127.0.0.1, port: '{},{}'}}", p1, p2));
  ASSERT_TRUE(l.has_value());
  PatchInboundListeners({{"mx", *l}}, tunnel, true);
  // The failure is looked for in the log, as the call above hands back nothing that is checked
  // here.
  EXPECT_EQ(tap.Count(log::LogLevel::ERROR, "Listener mx listen err: "), 1u);
  EXPECT_TRUE(Bindable(p1, SOCK_STREAM));
  // UDP is on by default for mixed, so p1 must be released for both protocols.
  EXPECT_TRUE(Bindable(p1, SOCK_DGRAM));
  ::close(blocker);
  // Clears the running table before the tunnel, a local of this test, goes out of scope.
  PatchInboundListeners({}, tunnel, true);
}

}  // namespace
}  // namespace nimbra::listener::parse_test
