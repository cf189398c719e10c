// Test support for the resolver tests: dnsmasq instances on free loopback
// ports and client wrappers that count, hold back or fail exchanges.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/dnsmsg/msg.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/dialer/dialer.h"
#include "dns/client.h"
#include "dns/policy.h"
#include "dns/upstream.h"
#include "tunnel/services.h"
#include "tunnel/tunnel.h"

// Dnsmasq::Start hands this to posix_spawn so that the child inherits the environment; POSIX
// leaves declaring it to the program.
extern char** environ;

namespace nimbra::dns::testing {

// The argument must be a valid literal, because the parse result is dereferenced unchecked.
inline net::IP IP(const char* s) { return *net::ParseIP(s); }

inline NameServer NS(std::string net, std::string addr) {
  NameServer n;
  n.Net = std::move(net);
  n.Addr = std::move(addr);
  return n;
}
inline Policy DomainPolicy(std::string domain, std::vector<NameServer> servers) {
  Policy p;
  p.Domain = std::move(domain);
  p.NameServers = std::move(servers);
  return p;
}
inline Policy MatcherPolicy(DomainMatcherPtr m, std::vector<NameServer> servers) {
  Policy p;
  p.Matcher = std::move(m);
  p.NameServers = std::move(servers);
  return p;
}

// The process-wide tunnel's direct sockets come from the system dialer, as
// the apply step wires them, so that DNS dialers can reach loopback servers.
inline void InstallDirectDialer() {
  // Starting from the defaults keeps every service that is not replaced below.
  tunnel::Services s = tunnel::DefaultServices();
  s.resolve_ip = [](task::Context ctx, std::string host, resolver::ResolverPtr r) {
    return resolver::ResolveIPWithResolver(std::move(ctx), std::move(host), std::move(r));
  };
  // Only options that are set are passed on: an empty interface name or a null resolver adds
  // nothing.
  s.dial = [](task::Context ctx, std::string network, std::string address, tunnel::DirectDialOptions o) {
    std::vector<dialer::Option> opts;
    if (!o.interface_name.empty()) opts.push_back(dialer::WithInterface(o.interface_name));
    if (o.resolver) opts.push_back(dialer::WithResolver(o.resolver));
    return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), std::move(opts));
  };
  tunnel::Default().SetServices(std::move(s));
}

// A port that is free for UDP and TCP on 127.0.0.1 at the time of asking.
inline uint16_t FreePort() {
  asio::io_context io;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Port 0 lets the kernel choose. The UDP socket stays open while TCP tries the same number, so
    // one port is shown to be free for both; a clash on TCP closes both and tries again. Both are
    // closed on return, so the caller should bind soon.
    asio::ip::udp::socket u(io, asio::ip::udp::endpoint(IP("127.0.0.1"), 0));
    uint16_t port = u.local_endpoint().port();
    asio::ip::tcp::acceptor t(io);
    boost::system::error_code ec;
    t.open(asio::ip::tcp::v4(), ec);
    t.bind(asio::ip::tcp::endpoint(IP("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  // Reached after 20 clashes in a row; Start treats 0 as a failure.
  return 0;
}

// One dnsmasq answering only from its --address/--txt-record lines.
class Dnsmasq {
 public:
  static constexpr const char* kBinary = "/usr/sbin/dnsmasq";
  static bool Available() { return ::access(kBinary, X_OK) == 0; }

  // `probe` is a name it answers with an A record (readiness check).
  bool Start(std::vector<std::string> extra, const std::string& probe) {
    port_ = FreePort();
    if (port_ == 0) return false;
    // The machine's own configuration, resolv.conf and hosts file are shut out, so the answers
    // depend only on `extra`. With --no-daemon the process stays our direct child, which the
    // destructor's kill and waitpid rely on.
    std::vector<std::string> args = {kBinary,       "--no-daemon",     "--conf-file=/dev/null",
                                     "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
                                     "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
                                     "--pid-file=" + PidFile(), "--local-ttl=300"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `args`, which must not change or go away before
    // posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, kBinary, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    // Up to 100 probes with 50 ms pauses, so at least five seconds pass before giving up. On
    // failure pid_ stays set and the destructor still ends the child.
    for (int i = 0; i < 100; ++i) {
      if (Ready(probe)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Dnsmasq() {
    // The check matters because kill with a pid of -1 would signal every process this user may
    // signal. Waiting reaps the child before its pid file is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (port_) ::unlink(PidFile().c_str());
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string PidFile() const {
    // Our process id and the port keep parallel test runs, and several instances in one run, from
    // sharing a file.
    return "/tmp/nimbra-dnsmasq-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".pid";
  }
  bool Ready(const std::string& probe) {
    auto client = NewPlainClient(Address(), "udp");
    msg::Msg q;
    q.SetQuestion(msg::Fqdn(probe), msg::TypeA);
    auto r = task::RunSync<Result<msg::Msg>>([&]() -> Task<Result<msg::Msg>> {
      // Limits each probe to one second, so a lost datagram cannot stall the loop in Start.
      auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(1));
      co_return co_await client->ExchangeContext(ctx, q);
    });
    return r && !r->Answer.empty();
  }

  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Counts the exchanges that reach the wrapped client; with a gate, each
// exchange of a held type waits until the gate opens.
class Probe final : public Client {
 public:
  explicit Probe(ClientPtr c, uint16_t held_type = msg::TypeNone) : c_(std::move(c)), held_(held_type) {}
  std::string Address() const override { return c_->Address(); }
  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override {
    // Counted before the gate, so an exchange still being held is already included in `calls`.
    ++calls;
    if (held_ != msg::TypeNone && !m.Question.empty() && m.Question[0].Qtype == held_) {
      ++waiting;
      co_await gate.Wait();
    }
    co_return co_await c_->ExchangeContext(ctx, m);
  }
  void ResetConnection() override {
    ++resets;
    c_->ResetConnection();
  }

  std::atomic<int> calls{0};
  // The total of exchanges that came to the gate; it does not fall when they go on.
  std::atomic<int> waiting{0};
  std::atomic<int> resets{0};
  task::Event gate;

 private:
  ClientPtr c_;
  uint16_t held_;
};

}  // namespace nimbra::dns::testing
