// Test support for the DNS-over-TLS and DNS-over-HTTPS tests: peers that end
// with the test process, free loopback ports, and a dial function that
// counts the connections a client opens and closes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/dnsmsg/msg.h"
#include "common/peers/peers.h"
#include "common/net/wrapper.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "dns/client.h"
#include "dns/upstream.h"

namespace nimbra::dns::testing {

// Starts a peer that ends with the test process, even when the test crashes;
// with `quiet` its output goes to /dev/null.
inline pid_t SpawnChild(const char* const* argv, bool quiet = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid;
}

// A listening TCP socket on a free loopback port.
inline int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline uint16_t FreeTcpPort() {
  uint16_t port = 0;
  ::close(ListenLoopback(&port));
  return port;
}

inline bool PortAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Counts the TCP connections a client opens and closes.
struct DialStats {
  std::atomic<int> dials{0};
  std::atomic<int> closes{0};
};

class CountingConn final : public net::WrapperConn {
 public:
  CountingConn(net::ConnPtr c, std::shared_ptr<DialStats> s) : WrapperConn(std::move(c)), stats_(std::move(s)) {}
  Result<> Close() override {
    if (!closed_.exchange(true)) stats_->closes++;
    return WrapperConn::Close();
  }

 private:
  std::shared_ptr<DialStats> stats_;
  std::atomic<bool> closed_{false};
};

inline Task<Result<net::ConnPtr>> CountedDial(std::shared_ptr<DialStats> stats, task::Context ctx,
                                              std::string network, std::string address) {
  auto c = co_await dialer::DialContext(ctx, network, address);
  if (!c) co_return c;
  stats->dials++;
  co_return net::ConnPtr(std::make_shared<CountingConn>(std::move(*c), stats));
}

inline DialFunc CountingDial(std::shared_ptr<DialStats> stats) {
  return [stats](task::Context ctx, std::string network, std::string address) {
    return CountedDial(stats, std::move(ctx), std::move(network), std::move(address));
  };
}

inline msg::Msg Query(const std::string& name, uint16_t id = 0) {
  msg::Msg m;
  m.SetQuestion(name, msg::TypeA);
  if (id) m.Id = id;
  return m;
}

inline std::string FirstA(const msg::Msg& m) {
  auto ips = msgToIP(m);
  return ips.empty() ? "" : ips[0].to_string();
}

// dnsdist answering every A query itself (10.1.2.3, no upstream) on a UDP
// port and on a DoH frontend (HTTP/1.1 and HTTP/2) with a fresh self-signed
// certificate.
class Dnsdist {
 public:
  Dnsdist() {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("nimbra-dnsdist-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    auto pair = ca::NewRandomTLSKeyPair("p256");
    if (!pair) return;
    std::ofstream(dir_ / "cert.pem") << pair->CertPEM;
    std::ofstream(dir_ / "key.pem") << pair->KeyPEM;
    doh_ = FreeTcpPort();
    udp_ = peers::FreePort();  // dnsdist listens there with UDP and TCP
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
    std::filesystem::remove_all(dir_, ec);
  }
  Dnsdist(const Dnsdist&) = delete;
  Dnsdist& operator=(const Dnsdist&) = delete;

  bool Running() const { return pid_ > 0 && PortAccepts(doh_); }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(doh_) + "/dns-query"; }
  std::string UDP() const { return "127.0.0.1:" + std::to_string(udp_); }

 private:
  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_;
  uint16_t doh_ = 0, udp_ = 0;
  pid_t pid_ = -1;
};

}  // namespace nimbra::dns::testing
