// DNS over HTTPS against plain UDP to the same server in one run: Debian's
// dnsdist answers A queries itself (a spoofed answer, no upstream) on a UDP
// port and on a DoH frontend (self-signed TLS). Each figure is queries per
// second of one client asking one query after another; DoH reuses its
// connection (HTTP/2 as dnsdist chooses, and HTTP/1.1 alone), so the TLS
// handshake is paid once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "dns/doh.h"
#include "bench/dns_ask.h"
#include "dns/tls_upstream_testing.h"

namespace {

using namespace nimbra;
using namespace nimbra::dns::testing;
namespace fs = std::filesystem;

Dnsdist& Server() {
  static Dnsdist d;
  return d;
}

void Ask(benchmark::State& state, dns::ClientPtr c) { bench::AskRepeatedly(state, std::move(c)); }

void BM_DoH(benchmark::State& state) {
  if (!Server().Running()) {
    state.SkipWithError("dnsdist could not be started");
    return;
  }
  dns::DoHOptions o;
  o.SkipCertVerify = true;
  o.H2PingAfter = std::chrono::seconds(0);
  Ask(state, dns::NewDoHClient(Server().URL(), nullptr, o));
}

void BM_DoH_HTTP11(benchmark::State& state) {
  if (!Server().Running()) {
    state.SkipWithError("dnsdist could not be started");
    return;
  }
  dns::DoHOptions o;
  o.SkipCertVerify = true;
  o.HttpVersions = {"http/1.1"};
  Ask(state, dns::NewDoHClient(Server().URL(), nullptr, o));
}

void BM_PlainUDP(benchmark::State& state) {
  if (!Server().Running()) {
    state.SkipWithError("dnsdist could not be started");
    return;
  }
  Ask(state, dns::NewPlainClient(Server().UDP(), ""));
}

BENCHMARK(BM_DoH)->UseRealTime()->MinTime(2);
BENCHMARK(BM_DoH_HTTP11)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PlainUDP)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
