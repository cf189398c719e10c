/*
 * Checks how profile text is decoded into a RawConfig and how that is then parsed into the live
 * Config. The RawConfig tests decode YAML and compare fields, the JSON form or the exact error
 * text. The ParseTest cases go on through Parse or ParseRawConfig, with small hooks that record
 * what the parser does and when. Those hooks are state shared by the whole process, so a test that
 * installs one must see it removed again: RawConfig tests do so by hand, ParseTest in TearDown.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "config/raw.h"

namespace nimbra::config {
namespace {

// A failed decode is recorded with its message and the defaults are returned, so the calling test
// carries on without touching an empty result. Expectations after such a failure may fail too; the
// first message is the one to read.
RawConfig MustRaw(std::string_view text) {
  auto r = UnmarshalRawConfig(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? std::move(*r) : DefaultRawConfig();
}

// Compares whole configs as text, which covers every field RawConfigJson writes. Key order counts
// as well, since a boost::json object keeps insertion order.
std::string Json(const RawConfig& r) { return boost::json::serialize(RawConfigJson(r)); }

// An empty text and one holding just a comment must both decode to the defaults. The values pinned
// below make a changed default show up here by name.
TEST(RawConfig, EmptyProfileIsExactlyTheDefaults) {
  RawConfig empty = MustRaw("");
  EXPECT_EQ(Json(empty), Json(DefaultRawConfig()));
  EXPECT_EQ(Json(MustRaw("# nothing\n")), Json(DefaultRawConfig()));

  // The values are read from the decoded result, not from DefaultRawConfig, so they also cover
  // fields the JSON comparison might leave out.
  const RawConfig& d = empty;
  EXPECT_EQ(d.bind_address, "*");
  EXPECT_EQ(d.mode, TunnelMode::Rule);
  EXPECT_EQ(d.log_level, log::LogLevel::INFO);
  EXPECT_TRUE(d.ipv6);
  EXPECT_EQ(d.geo_update_interval, 24);
  EXPECT_EQ(d.geodata_loader, "memconservative");
  EXPECT_EQ(d.global_ua, "quorra/" NIMBRA_VERSION);
  EXPECT_TRUE(d.etag_support);
  // ASSERT, because the next two lines index the list and a shorter one would be read out of
  // bounds.
  ASSERT_EQ(d.lan_allowed_ips.size(), 2u);
  EXPECT_EQ(d.lan_allowed_ips[0].ToText(), "0.0.0.0/0");
  EXPECT_EQ(d.lan_allowed_ips[1].ToText(), "::/0");
  EXPECT_EQ(d.external_controller_cors.allow_origins, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(d.external_controller_cors.allow_private_network);
  EXPECT_EQ(d.dns.nameserver.size(), 2u);
  // The second nameserver is checked by shape, scheme and port, so its host can change without
  // breaking the test.
  EXPECT_TRUE(d.dns.nameserver[1].starts_with("tls://") && d.dns.nameserver[1].ends_with(":853"));
  EXPECT_EQ(d.dns.default_nameserver.size(), 4u);
  EXPECT_EQ(d.dns.fake_ip_filter.size(), 3u);
  EXPECT_EQ(d.dns.fake_ip_range, "198.18.0.1/16");
  EXPECT_EQ(d.dns.enhanced_mode, constant::DNSMode::Mapping);
  EXPECT_EQ(d.dns.ipv6_timeout, 100u);
  EXPECT_EQ(d.dns.fallback_filter.geoip_code, "CN");
  EXPECT_EQ(d.ntp.port, 123);
  EXPECT_EQ(d.ntp.interval, 30);
  EXPECT_EQ(d.tun.dns_hijack, (std::vector<std::string>{"0.0.0.0:53"}));
  ASSERT_EQ(d.tun.inet6_address.size(), 1u);
  EXPECT_EQ(d.tun.inet6_address[0].ToText(), "fdfe:dcba:9876::1/126");
  EXPECT_TRUE(d.tun.auto_route);
  EXPECT_TRUE(d.tun.recvmsgx);
  EXPECT_EQ(d.tuic_server.max_idle_time, 15000);
  EXPECT_EQ(d.tuic_server.alpn, (std::vector<std::string>{"h3"}));
  EXPECT_EQ(d.iptables.inbound_interface, "lo");
  EXPECT_TRUE(d.iptables.dns_redirect);
  EXPECT_TRUE(d.experimental.quic_disable_ecn);
  EXPECT_TRUE(d.profile.store_selected);
  EXPECT_TRUE(d.sniffer.override_destination);
  EXPECT_TRUE(d.sniffer.force_dns_mapping);
  EXPECT_FALSE(d.geox_url.geoip.empty());
}

// The JSON keys are not simply the YAML keys: the profile's rules come out under rule, and the
// mode is written in lower case even when the profile says Global.
TEST(RawConfig, JsonForm) {
  boost::json::value v = RawConfigJson(MustRaw("rules: [\"MATCH,DIRECT\"]\nmode: Global\n"));
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("rule").as_array().size(), 1u);
  EXPECT_FALSE(o.contains("rules"));
  EXPECT_EQ(o.at("mode").as_string(), "global");
  EXPECT_EQ(o.at("log-level").as_string(), "info");
  // The two defaults differ on purpose in the output: a list that is not there becomes null, a
  // list with no entries becomes []. Treating them alike in the encoder would break one of these
  // lines.
  EXPECT_TRUE(o.at("skip-auth-prefixes").is_null());  // none
  EXPECT_TRUE(o.at("authentication").as_array().empty());  // empty
  const auto& tun = o.at("tun").as_object();
  // Some keys carry no dashes, and an unset mtu is left out instead of being written as 0. Key
  // spelling is compared letter for letter here and below.
  EXPECT_TRUE(tun.contains("AutoDetectInterface"));
  EXPECT_FALSE(tun.contains("mtu"));
  EXPECT_EQ(tun.at("inet6-address").as_array().at(0).as_string(), "fdfe:dcba:9876::1/126");
  const auto& exp = o.at("experimental").as_object();
  EXPECT_TRUE(exp.contains("IP4PEnable"));
  EXPECT_TRUE(exp.contains("Fingerprints"));
  EXPECT_TRUE(o.at("tls").as_object().contains("custom-certifactes"));
  // DNSMode::Mapping, the default checked in the first test, is spelled redir-host in JSON.
  EXPECT_EQ(o.at("dns").as_object().at("enhanced-mode").as_string(), "redir-host");
}

TEST(RawConfig, SectionsMergeListsReplaceEmptyValuesClear) {
  // A section merges key by key: the profile names enable alone, so the other DNS fields keep
  // their defaults.
  RawConfig r = MustRaw("dns:\n  enable: true\n");
  EXPECT_TRUE(r.dns.enable);
  EXPECT_EQ(r.dns.nameserver.size(), 2u);
  EXPECT_EQ(r.dns.default_nameserver.size(), 4u);
  EXPECT_EQ(r.dns.fake_ip_range, "198.18.0.1/16");

  // A list that is given replaces the default as a whole. The three default filter entries become
  // one, and [] leaves no nameserver instead of the default two.
  r = MustRaw("dns:\n  nameserver: []\n  fake-ip-filter: [a.example]\n");
  EXPECT_TRUE(r.dns.nameserver.empty());
  EXPECT_EQ(r.dns.fake_ip_filter, (std::vector<std::string>{"a.example"}));

  // Keys without a value are YAML nulls, and their effect depends on the kind of field. dns-hijack
  // sits inside a section that is kept, yet as a list it still loses its default entry.
  r = MustRaw("dns:\nmode:\nrules:\nhosts:\ntun:\n  dns-hijack:\n");
  EXPECT_EQ(r.mode, TunnelMode::Rule);       // a scalar keeps its default
  EXPECT_EQ(r.dns.nameserver.size(), 2u);    // so does a section
  EXPECT_FALSE(r.rules.Present());           // a list is cleared
  EXPECT_FALSE(r.hosts.Present());           // and so is a map
  EXPECT_TRUE(r.tun.dns_hijack.empty());

  r = MustRaw("hosts:\n  a.example: 1.2.3.4\n  b.example: [1.1.1.1, 2.2.2.2]\n");
  EXPECT_EQ(r.hosts.size(), 2u);
  // Enum words match in any case: RULE, Warning and Always are accepted as written.
  r = MustRaw("mode: RULE\nlog-level: Warning\nfind-process-mode: Always\ntun: {stack: system}\n");
  EXPECT_EQ(r.mode, TunnelMode::Rule);
  EXPECT_EQ(r.log_level, log::LogLevel::WARNING);
  EXPECT_EQ(r.find_process_mode, FindProcessMode::Always);
  EXPECT_EQ(r.tun.stack, constant::TUNStack::TunSystem);
  // An unknown key is skipped without an error, and yes counts as true for a bool field.
  r = MustRaw("unknown-key: 1\nport: 7890\nallow-lan: yes\n");
  EXPECT_EQ(r.port, 7890);
  EXPECT_TRUE(r.allow_lan);
}

TEST(RawConfig, DecodeErrorsAreReturnedUnchanged) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"mode: rules\n", "invalid mode"},
      {"log-level: loud\n", "invalid log-level"},
      {"tun: {stack: nope}\n", "invalid tun stack"},
      {"find-process-mode: never\n", "invalid find process mode"},
      {"dns: {enhanced-mode: hosts}\n", "invalid mode"},
      {"dns: {fake-ip-filter-mode: grey}\n", "invalid mode"},
      {"lan-allowed-ips: [10.0.0.0]\n", "invalid prefix \"10.0.0.0\": no '/'"},
      {"lan-allowed-ips: [10.0.0.0/33]\n", "invalid prefix \"10.0.0.0/33\": bad bits after slash: \"33\""},
      {"port: \"7890\"\n", "yaml: line 1: cannot unmarshal !!str `7890` into int ('port')"},
      {"\nmixed-port: 99999999999\n", "yaml: line 2: cannot unmarshal !!int `99999999999` into int ('mixed-port')"},
      {"tun: {mtu: -1}\n", "yaml: line 1: cannot unmarshal !!int `-1` into uint32 ('tun.mtu')"},
      {"dns: [1]\n", "yaml: line 1: cannot unmarshal !!seq into config.RawDNS ('dns')"},
      {"dns: {nameserver-policy: [a]}\n", "pipeline must contain YAML mapping, has !!seq"},
      {"proxies: [a]\n", "yaml: line 1: cannot unmarshal !!str `a` into map[string]any"},
      {"hello\n", "yaml: line 1: cannot unmarshal !!str `hello` into config.RawConfig"},
      {"tunnels: [\"tcp,127.0.0.1:1\"]\n", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tunnels: [\"tcp/icmp,127.0.0.1:1,1.1.1.1:2\"]\n", "invalid tunnel network icmp"},
      {"tunnels: [\"tcp,127.0.0.1,1.1.1.1:2\"]\n", "invalid tunnel target or address 127.0.0.1"},
      {"a: [1\n", "yaml: line 2: flow sequence without a closing bracket"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalRawConfig(c.yaml);
    // ASSERT stops the test before error() is called on a result that holds a value; the streamed
    // YAML tells which row failed.
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_EQ(r.error().Message(), c.want) << c.yaml;
  }
}

// The unknown key x-common serves just to hold the anchor. Both proxies merge it, and a key
// written in the entry wins over the merged one: b gets cipher from the anchor but keeps its own
// udp: false.
TEST(RawConfig, AnchorsAndMergeKeysInProfiles) {
  RawConfig r = MustRaw(R"(
x-common: &common
  type: ss
  cipher: aes-128-gcm
  udp: true
proxies:
  - <<: *common
    name: a
    server: 1.1.1.1
    port: 443
  - {<<: *common, name: b, server: 2.2.2.2, port: 8443, udp: false}
tunnels:
  - " tcp/udp , 127.0.0.1:6553 , 10.0.0.1:53 , PROXY "
  - {network: [tcp], address: "127.0.0.1:1", target: "1.1.1.1:2"}
)");
  ASSERT_EQ(r.proxies.size(), 2u);
  // The proxy is kept as a node, and Get must find merged keys such as type next to the entry's
  // own, such as port.
  const Node& a = r.proxies[0].node;
  EXPECT_EQ(a.Get("type")->AsString(), "ss");
  EXPECT_EQ(a.Get("port")->AsInt(), 443);
  EXPECT_FALSE(r.proxies[1].node.Get("udp")->AsBool());
  EXPECT_EQ(r.proxies[1].node.Get("cipher")->AsString(), "aes-128-gcm");
  ASSERT_EQ(r.tunnels.size(), 2u);
  // The text form is cut at commas, blanks around the parts are dropped, and tcp/udp is cut at the
  // slash into two networks.
  EXPECT_EQ(r.tunnels[0], (TunnelEntry{{"tcp", "udp"}, "127.0.0.1:6553", "10.0.0.1:53", "PROXY"}));
  EXPECT_EQ(r.tunnels[1].network, (std::vector<std::string>{"tcp"}));
  // The map form names no proxy, which leaves the field empty instead of failing.
  EXPECT_TRUE(r.tunnels[1].proxy.empty());
}

TEST(RawConfig, ArmoredProfilesAndGeodataMode) {
  // The body is not real ciphertext. The BEGIN line is enough for the text to be treated as
  // encrypted, and the stubs below never look at it.
  std::string armored = "-----BEGIN AGE ENCRYPTED FILE-----\nxyz\n-----END AGE ENCRYPTED FILE-----\n";
  // This test has installed no decryptor yet, so the decode must fail. Just the prefix is
  // compared, and the full message is printed on a mismatch.
  auto r = UnmarshalRawConfig(armored);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("decrypt config error: ")) << r.error().Message();

  // The stub returns plain YAML whatever it is given; seeing 7891 proves that the decrypted text
  // is what gets decoded.
  SetDecryptor([](std::string_view) -> Result<std::string> { return std::string("mixed-port: 7891\n"); });
  EXPECT_EQ(MustRaw(armored).mixed_port, 7891);
  // A decryptor's own error is passed on behind the "decrypt config error: " prefix.
  SetDecryptor([](std::string_view) -> Result<std::string> { return Failf("no identity matched"); });
  r = UnmarshalRawConfig(armored);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "decrypt config error: no identity matched");
  // Shorter than the armor's minimum: read as plain YAML.
  r = UnmarshalRawConfig("-----BEGIN AGE ENCRYPTED FILE");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Message().starts_with("decrypt")) << r.error().Message();
  // No fixture cleans up after this test, so the hook is cleared here before later tests decode
  // profiles.
  SetDecryptor(nullptr);

  // Static, so the lambda can read it without a capture. The source is asked anew on each decode:
  // the same empty profile gives false, then true once the flag is set, while an explicit key in
  // the profile overrides it.
  static std::atomic<bool> mode{false};
  SetGeodataModeSource([] { return mode.load(); });
  EXPECT_FALSE(MustRaw("").geodata_mode);
  mode = true;
  EXPECT_TRUE(MustRaw("").geodata_mode);
  EXPECT_FALSE(MustRaw("geodata-mode: false\n").geodata_mode);
  SetGeodataModeSource(nullptr);
}

// Parses with no other subsystem installed, as the defaults-only fallback does.
class ParseTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too. Several tests install lambdas that hold references to their
  // own locals, and such a hook must not be left for the next test to call.
  void TearDown() override {
    SetSectionBuilders({});
    SetTemporaryUpdateGeneral(nullptr);
    SetIPv6Probe(nullptr);
    SetPathPolicy({});
  }
};

// Starts from a RawConfig built in code, so no YAML is involved. It also shows that the defaults
// parse with no section builder installed.
TEST_F(ParseTest, DefaultsParseAndGeneralJson) {
  RawConfig raw = DefaultRawConfig();
  raw.port = 7890;
  auto cfg = ParseRawConfig(raw);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // The sections are pointers; they are checked together before the lines below dereference them.
  ASSERT_TRUE(cfg->general && cfg->controller && cfg->ntp && cfg->tls && cfg->profile);
  EXPECT_EQ(cfg->general->inbound.tuic_server.max_idle_time, 15000);
  EXPECT_EQ(cfg->ntp->port, 123);
  EXPECT_EQ(cfg->controller->cors.allow_origins, (std::vector<std::string>{"*"}));
  boost::json::value j = GeneralJson(*cfg->general);
  const auto& o = j.as_object();
  // Relies on boost::json keeping insertion order, so begin() is the first key written.
  EXPECT_EQ(o.begin()->key(), "port");  // the inbound keys come first
  EXPECT_EQ(o.at("port").as_int64(), 7890);
  EXPECT_TRUE(o.at("geox-url").as_object().contains("geo-ip"));
  EXPECT_TRUE(o.at("geox-url").as_object().contains("geo-site"));
  EXPECT_TRUE(o.at("tuic-server").as_object().contains("mux-option"));
  EXPECT_EQ(o.at("find-process-mode").as_string(), "strict");
}

// Without its builder, a section that has content fails by name instead of being dropped in
// silence. With the builders in place, the test then pins the order they run in and that the first
// error ends the run.
TEST_F(ParseTest, SectionsNeedTheirBuilders) {
  auto cfg = Parse("proxies: [{name: a, type: direct}]\n");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(), "proxies: section builder not installed");

  std::vector<std::string> order;
  // The name is captured by value because the returned lambda outlives this call; order is
  // captured by reference so all steps write to one list.
  auto step = [&](std::string name) {
    return [&order, name](RawConfig&, Config&) -> Result<> {
      order.push_back(name);
      return Ok();
    };
  };
  // Filled by position, so these names must follow the order of the fields in SectionBuilders.
  // Adding or moving a field there means changing this list.
  SectionBuilders b{step("proxies"), step("listeners"), step("rule-providers"), step("provider-paths"),
                    step("sub-rules"), step("rules"),   step("hosts"),          step("dns"),
                    step("tun"),     step("users"),     step("tunnels"),        step("sniffer")};
  // Replaces the sixth step with one that records itself and fails. The expected list then ends at
  // rules: hosts, dns and the steps after them must not have run.
  b.rules = [&order](RawConfig&, Config&) -> Result<> {
    order.push_back("rules");
    return Failf("rules[0] [X] error: bad");
  };
  SetSectionBuilders(b);
  cfg = Parse("rules: [X]\n");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(), "rules[0] [X] error: bad");
  EXPECT_EQ(order, (std::vector<std::string>{"proxies", "listeners", "rule-providers", "provider-paths", "sub-rules",
                                             "rules"}));
}

// A port key past 0-65535 was cut or taken as "off" by the listeners; it is
// refused by name instead (what does not fit an int the decoder refuses
// with the key), and 0 (off) and 65535 stay valid.
TEST_F(ParseTest, PortKeysOutOfRangeAreRefused) {
  // The first row uses the largest 32-bit int: it passes the decoder, so the range check must
  // catch it. 65536 is the first value past the upper end and -1 the first below the lower one.
  struct Case {
    const char* profile;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"mixed-port: 2147483647\n", "mixed-port: 2147483647 is not a port (0-65535)"},
      {"port: -5\n", "port: -5 is not a port (0-65535)"},
      {"socks-port: 65536\n", "socks-port: 65536 is not a port (0-65535)"},
      {"redir-port: -1\n", "redir-port: -1 is not a port (0-65535)"},
      {"tproxy-port: 70000\n", "tproxy-port: 70000 is not a port (0-65535)"},
      {"mixed-port: 65535\nport: 0\n", nullptr},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.profile);
    if (c.error == nullptr) {
      ASSERT_TRUE(cfg.has_value()) << c.profile << cfg.error().Message();
      // Fits the one accepted row. A further accepted row with another mixed-port would need its
      // own expected value.
      EXPECT_EQ(cfg->general->inbound.mixed_port, 65535);
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.profile;
      EXPECT_EQ(cfg.error().Message(), c.error);
    }
  }
}

// The level a profile names is in force while that profile is parsed (its
// first lines obey it); a profile that fails leaves the level it found.
TEST_F(ParseTest, LogLevelHoldsDuringTheParseAndStaysOnlyOnSuccess) {
  // Starts from a level that no row names, so the first row passes only if the parse really
  // changes it.
  log::SetLevel(log::LogLevel::ERROR);
  struct Case {
    const char* profile;
    // The rows build on each other: the refused second profile expects WARNING because the first
    // left it there. Reordering them changes the expected values.
    log::LogLevel after;
  } cases[] = {
      {"log-level: warning\n", log::LogLevel::WARNING},
      {"log-level: debug\nport: 70000\n", log::LogLevel::WARNING},  // refused: the level stays
      {"log-level: silent\n", log::LogLevel::SILENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    (void)Parse(c.profile);
    EXPECT_EQ(log::Level(), c.after);
  }
  // TearDown does not reset the log level, so the test has to do it.
  log::SetLevel(log::LogLevel::INFO);
}

// A bad external-ui path or name must be refused, and the path before proxies are built. The flag
// is read before the accepted profile is parsed, since that parse may set it.
TEST_F(ParseTest, ControllerChecks) {
  bool proxies_ran = false;
  SectionBuilders b;
  b.proxies = [&](RawConfig&, Config&) -> Result<> {
    proxies_ran = true;
    return Ok();
  };
  SetSectionBuilders(b);
  SetPathPolicy({[](std::string_view p) { return p.starts_with("/home/core/"); },
                 [](std::string_view p) { return Error::Format("path is not subpath of home directory: {}", p); }});
  auto cfg = Parse("external-ui: /etc/ui\n");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(), "path is not subpath of home directory: /etc/ui");
  EXPECT_FALSE(proxies_ran);  // fails before any proxy is parsed
  EXPECT_TRUE(Parse("external-ui: /home/core/ui\n").has_value());

  cfg = Parse("external-ui-name: ../outside\n");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(), "external UI name is not local: ../outside");
  // The path is judged by where it ends up: a/../../b climbs one level above its start, while
  // a/../b stays inside as b. CON and nul.txt are Windows device names and c:x names a drive; they
  // are refused on every platform. console is fine, as it merely begins like a device name.
  for (const char* bad : {"/abs", "a/../../b", "..", "CON", "nul.txt", "c:x"}) EXPECT_FALSE(IsLocalName(bad)) << bad;
  for (const char* good : {"ui", "a/b", "a/../b", "./x", "console"}) EXPECT_TRUE(IsLocalName(good)) << good;
}

TEST_F(ParseTest, IPv6OffClearsFakeRangeAndTunAddressWithoutProbing) {
  int probes = 0;
  SetIPv6Probe([&] {
    ++probes;
    return true;
  });
  std::string seen_range6;
  // 99 cannot come from the profile, so a dns builder that never ran is not mistaken for one that
  // saw an empty list. The empty seen_range6 could not show that by itself.
  size_t seen_inet6 = 99;
  SectionBuilders b;
  b.dns = [&](RawConfig& raw, Config&) -> Result<> {
    seen_range6 = raw.dns.fake_ip_range6;
    seen_inet6 = raw.tun.inet6_address.size();
    return Ok();
  };
  SetSectionBuilders(b);
  // With ipv6 off the builder must already see both values cleared, and the probe must not be
  // asked at all.
  ASSERT_TRUE(Parse("ipv6: false\ndns: {enable: true, fake-ip-range6: 'fdfe:dcba:9876::1/64'}\n"));
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(seen_range6.empty());
  EXPECT_EQ(seen_inet6, 0u);

  // ipv6 is on by default, so the probe runs once. It answers true, and the range and the one
  // default tun address are kept.
  ASSERT_TRUE(Parse("dns: {enable: true, fake-ip-range6: 'fdfe:dcba:9876::1/64'}\n"));
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(seen_range6, "fdfe:dcba:9876::1/64");
  EXPECT_EQ(seen_inet6, 1u);
}

TEST_F(ParseTest, TemporaryGeneralUpdateIsRestoredAfterSuccessAndFailure) {
  static std::atomic<int> live_mode{-1};
  // The hook puts the profile's mode in force and returns the function that undoes it. The parser
  // has to call that function on success and on failure alike.
  SetTemporaryUpdateGeneral([](const General& g) -> std::function<void()> {
    int before = live_mode.exchange(static_cast<int>(g.mode));
    return [before] { live_mode = before; };
  });
  // Neither the resting value -1 nor a mode set by the hook, so a rules step that never ran is
  // noticed.
  int during = -2;
  SectionBuilders b;
  b.rules = [&](RawConfig&, Config&) -> Result<> {
    during = live_mode;
    return Ok();
  };
  // The sniffer step comes after rules, so the failing profile gets far enough for rules to record
  // the mode before the error.
  b.sniffer = [](RawConfig& raw, Config&) -> Result<> {
    if (raw.sniffer.enable) return Failf("sniffer failed");
    return Ok();
  };
  SetSectionBuilders(b);
  ASSERT_TRUE(Parse("mode: direct\nrules: [\"MATCH,DIRECT\"]\n"));
  EXPECT_EQ(during, static_cast<int>(TunnelMode::Direct));
  EXPECT_EQ(live_mode, -1);
  ASSERT_FALSE(Parse("mode: global\nrules: [\"MATCH,DIRECT\"]\nsniffer: {enable: true}\n"));
  EXPECT_EQ(during, static_cast<int>(TunnelMode::Global));
  EXPECT_EQ(live_mode, -1);
}

// Two parses at once: each must run under its own profile's settings and
// leave the engine as it found it.
TEST_F(ParseTest, ConcurrentParsesDoNotInterleaveTheirTemporarySettings) {
  static std::atomic<int> live_mode{-1};
  SetTemporaryUpdateGeneral([](const General& g) -> std::function<void()> {
    // Overlapping parses would show here. If A saves -1 and B then saves A's mode, A restores -1
    // first and B puts A's mode back last, so the value would not end at -1.
    int before = live_mode.exchange(static_cast<int>(g.mode));
    return [before] { live_mode = before; };
  });
  std::atomic<int> mismatches{0};
  SectionBuilders b;
  b.rules = [&](RawConfig& raw, Config&) -> Result<> {
    // Reads the mode again and again and yields in between, which gives the other thread a chance
    // to change it in the middle of a parse.
    for (int i = 0; i < 50; ++i) {
      if (live_mode.load() != static_cast<int>(raw.mode)) ++mismatches;
      std::this_thread::yield();
    }
    return Ok();
  };
  SetSectionBuilders(b);
  auto worker = [](const char* profile) {
    // ASSERT needs a function returning void, and a failure ends just this worker's loop, not the
    // test.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(Parse(profile).has_value());
  };
  std::thread t1(worker, "mode: direct\nrules: [\"MATCH,DIRECT\"]\n");
  std::thread t2(worker, "mode: global\nrules: [\"MATCH,DIRECT\"]\n");
  // Both threads must be finished before the counters are read, as the rules builder refers to
  // locals of this test.
  t1.join();
  t2.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(live_mode.load(), -1);
}

TEST_F(ParseTest, RemovedFingerprintSettingIsOnlyANotice) {
  // Subscribes before parsing so that the notice cannot be missed.
  auto sub = log::Subscribe();
  ASSERT_TRUE(Parse("global-client-fingerprint: chrome\n").has_value());
  int notices = 0;
  // Log events may arrive late, so this polls for up to 200 times 10 ms, about two seconds, and
  // stops at the first hit.
  for (int i = 0; i < 200 && notices == 0; ++i) {
    // Empties the queue and skips unrelated events. A second notice in the same batch raises the
    // count to 2 and fails the test.
    while (auto e = sub->TryReceive()) {
      if (e->LogLevel == log::LogLevel::ERROR && e->Payload.find("`global-client-fingerprint`") != std::string::npos) {
        ++notices;
      }
    }
    if (notices == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log::UnSubscribe(sub);
  EXPECT_EQ(notices, 1);
}

}  // namespace
}  // namespace nimbra::config
