// The core's DNS server as a stand-alone process for the dnsperf comparison
// (bench/dnsperf/run.sh): a resolver over one plain UDP upstream, the server's
// handler chain in normal mode, and its UDP/TCP listeners.
//
//   bench_dnsperf_server <upstream host:port> <listen host:port>
//
// Prints "listening <udp address>" once the server is up and runs until
// SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/task/runtime.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"
#include "dns/resolver_testing.h"
#include "dns/server.h"
#include "log/log.h"

using namespace nimbra;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <upstream host:port> <listen host:port>\n", argv[0]);
    return 2;
  }
  // Block the stop signals before any worker thread starts, so that they all
  // inherit the mask and sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  log::SetLevel(log::LogLevel::WARNING);
  // Upstream sockets come from the system dialer, as the apply step wires them.
  dns::testing::InstallDirectDialer();

  dns::Config cfg;
  cfg.MainNameServer = {dns::testing::NS("udp", argv[1])};
  auto resolvers = dns::NewResolver(cfg);
  auto enhancer = dns::NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  auto service = dns::NewService(resolvers, enhancer);
  resolver::SetActiveDNSService(service);
  dns::ReCreateServer(argv[2], service);

  std::string addr;
  for (int i = 0; i < 200 && addr.empty(); ++i) {
    addr = dns::CurrentUDPAddress();
    if (addr.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (addr.empty()) {
    std::fprintf(stderr, "DNS server did not start on %s\n", argv[2]);
    return 1;
  }
  std::printf("listening %s\n", addr.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  dns::ReCreateServer("", nullptr);
  return 0;
}
