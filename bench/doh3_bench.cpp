// DNS over HTTP/3 and over QUIC beside DNS over HTTPS on HTTP/2 and plain
// UDP, all answered by one Go server (the e2e suite's doqserver: quic-go
// for HTTP/3 and DoQ, Go's HTTP/2 in TLS, a UDP socket), each answering A
// queries itself. Set DOH_GO_SERVER to its binary (the e2e suite leaves it
// in <build>/core/e2e-peers/doqserver-*). Each figure is queries per second
// of one client asking one query after another over its kept connection.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/task/spawn.h"
#include "dns/doh.h"
#include "dns/doq.h"
#include "bench/dns_ask.h"
#include "dns/tls_upstream_testing.h"

namespace {

using namespace nimbra;
using namespace nimbra::dns::testing;

class GoServer {
 public:
  GoServer() {
    const char* bin = std::getenv("DOH_GO_SERVER");
    if (!bin) return;
    port_ = FreeTcpPort();
    udp_ = peers::FreePort();  // UDP (and TCP) DNS
    doq_ = peers::FreePort();  // QUIC
    const std::string l = "127.0.0.1:" + std::to_string(port_), u = "127.0.0.1:" + std::to_string(udp_),
                      q = "127.0.0.1:" + std::to_string(doq_);
    const char* doh[] = {bin, "-doh", "-l", l.c_str(), "-udp", u.c_str(), "-a", "10.1.2.3", nullptr};
    const char* doq[] = {bin, "-l", q.c_str(), "-a", "10.1.2.3", nullptr};
    doh_pid_ = SpawnChild(doh, true);
    doq_pid_ = SpawnChild(doq, true);
    for (int i = 0; i < 200 && !PortAccepts(port_); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~GoServer() {
    for (pid_t p : {doh_pid_, doq_pid_}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
  }
  bool Running() const { return doh_pid_ > 0 && PortAccepts(port_); }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dns-query"; }
  std::string UDP() const { return "127.0.0.1:" + std::to_string(udp_); }
  std::string DoQ() const { return "127.0.0.1:" + std::to_string(doq_); }

 private:
  uint16_t port_ = 0, udp_ = 0, doq_ = 0;
  pid_t doh_pid_ = -1, doq_pid_ = -1;
};

GoServer& Server() {
  static GoServer s;
  return s;
}

void Ask(benchmark::State& state, dns::ClientPtr c) {
  if (!Server().Running()) {
    state.SkipWithError("DOH_GO_SERVER not set or the server did not start");
    return;
  }
  bench::AskRepeatedly(state, std::move(c));
}

dns::DoHOptions Versions(std::vector<std::string> v) {
  dns::DoHOptions o;
  o.SkipCertVerify = true;
  o.H2PingAfter = std::chrono::seconds(0);
  o.HttpVersions = std::move(v);
  return o;
}

void BM_DoH3(benchmark::State& state) { Ask(state, dns::NewDoHClient(Server().URL(), nullptr, Versions({"h3"}))); }
void BM_DoH2(benchmark::State& state) { Ask(state, dns::NewDoHClient(Server().URL(), nullptr, Versions({"h2"}))); }
void BM_DoQ(benchmark::State& state) {
  dns::DoQOptions o;
  o.SkipCertVerify = true;
  Ask(state, dns::NewDoQClient(Server().DoQ(), nullptr, o));
}
void BM_PlainUDP(benchmark::State& state) { Ask(state, dns::NewPlainClient(Server().UDP(), "")); }

BENCHMARK(BM_DoH3)->UseRealTime()->MinTime(2);
BENCHMARK(BM_DoH2)->UseRealTime()->MinTime(2);
BENCHMARK(BM_DoQ)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PlainUDP)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
