// Reading a large profile: YAML text to the generic tree alone, versus the
// whole raw-profile read (tree plus decoding over the defaults), and the
// option-map decoder over every proxy entry.
#include <benchmark/benchmark.h>

#include <string>

#include "common/structure/structure.h"
#include "common/yaml/yaml.h"
#include "config/builders.h"
#include "config/proxies.h"
#include "config/raw.h"

namespace {

using namespace nimbra;

// The profile with proxies of one protocol type; the full parse needs a type
// the engine builds.
std::string MakeProfile(std::string_view type) {
  {
    std::string s;
    // The finished text is only a few MiB, so this one reservation of 8 MiB lets every append
    // below run without reallocating.
    s.reserve(8 << 20);
    s += "mixed-port: 7890\nallow-lan: true\nmode: rule\nlog-level: info\n";
    s += "dns:\n  enable: true\n  nameserver: [https://1.1.1.1/dns-query, tls://9.9.9.9:853]\n";
    // The anchor has to come before the proxies, since a YAML alias can only refer to an anchor
    // already seen. Merging it gives each proxy its udp, skip-cert-verify and cipher values, so
    // the parser resolves 5000 merges.
    s += "x-base: &base\n  udp: true\n  skip-cert-verify: false\n  cipher: aes-128-gcm\n";
    s += "proxies:\n";
    for (int i = 0; i < 5000; ++i) {
      s += fmt::format(
          "  - <<: *base\n    name: \"node-{0}\"\n    type: {4}\n    server: 10.{1}.{2}.1\n    port: {3}\n"
          "    password: \"secret-{0}\"\n    plugin-opts: {{mode: websocket, host: h{0}.example, path: /p}}\n",
          i, i / 256, i % 256, 10000 + i % 50000, type);
    }
    s += "proxy-groups:\n";
    for (int g = 0; g < 200; ++g) {
      s += fmt::format("  - name: group-{}\n    type: select\n    proxies: [", g);
      // Each group takes the next 25 proxies, so group-3 lists node-75 to node-99. 200 groups of
      // 25 cover the 5000 nodes exactly once; changing one of these counts alone breaks that
      // match.
      for (int k = 0; k < 25; ++k) s += fmt::format("{}node-{}", k ? ", " : "", (g * 25 + k) % 5000);
      s += "]\n";
    }
    s += "rules:\n";
    // The modulus must not exceed the number of groups above, or rules would name undefined
    // groups. Rule 450, for example, points to group-50.
    for (int r = 0; r < 50000; ++r) s += fmt::format("  - DOMAIN-SUFFIX,site-{}.example,group-{}\n", r, r % 200);
    s += "  - MATCH,DIRECT\n";
    return s;
  }
}

// Built on the first call and kept for the whole process, so the benchmarks that use it read the
// same text and generate it outside their timed loops.
const std::string& Profile() {
  static const std::string text = MakeProfile("ss");
  return text;
}

// Decoding target for one proxy entry. Describe ties each member to its key in the profile, so a
// new option needs both a member and a line there.
struct ProxyOption {
  std::string name, type, server, password, cipher;
  uint16_t port = 0;
  bool udp = false, skip_cert_verify = false;
  structure::Map<std::string, yaml::Node> plugin_opts;
  static void Describe(structure::Fields<ProxyOption>& f) {
    f("Name", &ProxyOption::name, R"(proxy:"name")");
    f("Type", &ProxyOption::type, R"(proxy:"type")");
    f("Server", &ProxyOption::server, R"(proxy:"server")");
    f("Port", &ProxyOption::port, R"(proxy:"port")");
    f("Password", &ProxyOption::password, R"(proxy:"password")");
    f("Cipher", &ProxyOption::cipher, R"(proxy:"cipher")");
    f("UDP", &ProxyOption::udp, R"(proxy:"udp,omitempty")");
    f("SkipCertVerify", &ProxyOption::skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")");
    f("PluginOpts", &ProxyOption::plugin_opts, R"(proxy:"plugin-opts,omitempty")");
  }
};

void BM_YamlToTree(benchmark::State& state) {
  const std::string& p = Profile();
  for (auto _ : state) {
    // The tree is also destroyed within the iteration, so the figure covers building and freeing
    // it.
    auto r = yaml::Parse(p);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
  state.counters["profile_MiB"] = double(p.size()) / (1 << 20);
}
BENCHMARK(BM_YamlToTree)->Unit(benchmark::kMillisecond);

void BM_UnmarshalRawConfig(benchmark::State& state) {
  const std::string& p = Profile();
  for (auto _ : state) {
    auto r = config::UnmarshalRawConfig(p);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_UnmarshalRawConfig)->Unit(benchmark::kMillisecond);

void BM_DecodeProxyMaps(benchmark::State& state) {
  // Reading the profile once before the loop leaves only the option decoding in the timing.
  auto raw = config::UnmarshalRawConfig(Profile());
  if (!raw) {
    state.SkipWithError(raw.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    for (const auto& entry : raw->proxies) {
      // A fresh object for each entry starts from the defaults, so nothing carries over from the
      // previous proxy.
      ProxyOption o;
      auto r = structure::ProxyDecoder().Decode(entry.node, &o);
      if (!r) state.SkipWithError(r.error().Message().c_str());
      benchmark::DoNotOptimize(o);
    }
  }
  // Counts proxies rather than passes, which makes the rate entries decoded per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(raw->proxies.size()));
}
BENCHMARK(BM_DecodeProxyMaps)->Unit(benchmark::kMillisecond);

// The whole parse as the engine runs it (proxies, groups in dependency order,
// GLOBAL, rules), over the same profile with HTTP proxies; compare with
// BM_YamlToTree (the floor).
void BM_FullParse(benchmark::State& state) {
  static const std::string profile = MakeProfile("http");
  config::SectionBuilders b;
  b.proxies = config::ProxiesSectionBuilder({});
  config::AddRoutingSectionBuilders(b, {});
  // The builders are filled first and then moved in, before the loop, so their setup is not timed.
  config::SetSectionBuilders(std::move(b));
  for (auto _ : state) {
    auto r = config::Parse(profile);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FullParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
