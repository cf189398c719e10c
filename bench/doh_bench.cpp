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
#include "dns/tls_upstream_testing.h"

namespace {

using namespace nimbra;
using namespace nimbra::dns::testing;
namespace fs = std::filesystem;

class Dnsdist {
 public:
  Dnsdist() {
    dir_ = fs::temp_directory_path() / ("nimbra-doh-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto pair = ca::NewRandomTLSKeyPair("p256");
    if (!pair) return;
    std::ofstream(dir_ / "cert.pem") << pair->CertPEM;
    std::ofstream(dir_ / "key.pem") << pair->KeyPEM;
    doh_ = FreeTcpPort();
    udp_ = FreeTcpPort();
    std::ofstream(dir_ / "dnsdist.conf") << "setLocal('127.0.0.1:" << udp_ << "')\n"
                                         << "setSecurityPollSuffix('')\n"
                                         << "addDOHLocal('127.0.0.1:" << doh_ << "', '" << (dir_ / "cert.pem").string()
                                         << "', '" << (dir_ / "key.pem").string() << "', '/dns-query')\n"
                                         << "addAction(AllRule(), SpoofAction('10.1.2.3'))\n";
    std::string conf = (dir_ / "dnsdist.conf").string();
    const char* argv[] = {"dnsdist", "--supervised", "--disable-syslog", "-C", conf.c_str(), nullptr};
    pid_ = SpawnChild(argv, true);
    for (int i = 0; i < 200 && pid_ > 0 && !PortAccepts(doh_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~Dnsdist() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Running() const { return pid_ > 0 && PortAccepts(doh_); }
  std::string DoH() const { return "https://127.0.0.1:" + std::to_string(doh_) + "/dns-query"; }
  std::string UDP() const { return "127.0.0.1:" + std::to_string(udp_); }

 private:
  fs::path dir_;
  uint16_t doh_ = 0, udp_ = 0;
  pid_t pid_ = -1;
};

Dnsdist& Server() {
  static Dnsdist d;
  return d;
}

void Ask(benchmark::State& state, dns::ClientPtr c) {
  int64_t ok = 0;
  auto q = Query("bench.example.test.", 7);
  task::RunSyncVoid([&]() -> Task<void> {
    for (auto _ : state) {
      auto r = co_await c->ExchangeContext(task::Context::Background(), q);
      if (r && FirstA(*r) == "10.1.2.3") ++ok;
    }
    c->ResetConnection();
  });
  state.SetItemsProcessed(ok);
  if (ok != state.iterations()) state.SkipWithError("some queries were not answered");
}

void BM_DoH(benchmark::State& state) {
  if (!Server().Running()) {
    state.SkipWithError("dnsdist could not be started");
    return;
  }
  dns::DoHOptions o;
  o.SkipCertVerify = true;
  o.H2PingAfter = std::chrono::seconds(0);
  Ask(state, dns::NewDoHClient(Server().DoH(), nullptr, o));
}

void BM_DoH_HTTP11(benchmark::State& state) {
  if (!Server().Running()) {
    state.SkipWithError("dnsdist could not be started");
    return;
  }
  dns::DoHOptions o;
  o.SkipCertVerify = true;
  o.HttpVersions = {"http/1.1"};
  Ask(state, dns::NewDoHClient(Server().DoH(), nullptr, o));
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
