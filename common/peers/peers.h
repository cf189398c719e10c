// Test support shared by the tests of every floor: free loopback ports,
// Debian servers started on them as peers, and small loopback servers. Its
// namespace is not `testing`, which inside nimbra would hide GoogleTest's.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "common/net/tcp.h"
#include "common/task/spawn.h"

extern char** environ;

namespace nimbra::peers {

namespace detail {
inline uint16_t EphemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(f >> low) || low <= 20000 || low > 65535) return 32768;
  return static_cast<uint16_t>(low);
}
inline bool Bindable(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace detail

// A loopback port free for both TCP and UDP at the time of the call, so a
// peer may listen on it with either or both. It lies below the kernel's
// ephemeral range: no client or UDP socket of a test running beside this
// one is handed it before the peer binds it. Never the same port twice in
// one process.
inline uint16_t FreePort() {
  static std::mutex mu;
  static std::set<uint16_t> handed_out;
  static const uint16_t high = detail::EphemeralLow();
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, high - 1);
  for (int i = 0; i < 1000; ++i) {
    auto port = static_cast<uint16_t>(pick(rng));
    if (handed_out.count(port) || !detail::Bindable(SOCK_STREAM, port) || !detail::Bindable(SOCK_DGRAM, port))
      continue;
    handed_out.insert(port);
    return port;
  }
  std::abort();  // no port left: nothing a test could do with one
}

inline bool PortOpen(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// A server process the test started; stopped (by its own pid) when dropped.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { Stop(); }

  // Starts argv and waits (bounded) until port accepts connections.
  bool Start(std::vector<std::string> argv, uint16_t port) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 100; ++i) {
      if (PortOpen(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  pid_t Pid() const { return pid_; }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

inline std::string WriteFile(const std::string& name, const std::string& text) {
  auto path = "/tmp/nimbra_adapter_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path) << text;
  return path;
}

// A scratch folder under /tmp, removed with everything in it (and a log file
// beside it, `path + ".log"`) when the test ends.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const std::string& name) : path("/tmp/nimbra_" + std::to_string(getpid()) + "_" + name) {
    std::filesystem::create_directories(path);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::remove(path + ".log", ec);
  }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs argv to its end, its output discarded; true when it exited with 0.
inline bool Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Runs a shell command to its end; its standard output.
inline std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A self-signed P-256 certificate for 127.0.0.1 (name and IP address),
// valid for two days, made by the openssl tool.
struct SelfSigned {
  std::string certPath, keyPath, certPem;
};
inline bool MakeSelfSigned(const std::string& name, SelfSigned* out) {
  out->certPath = WriteFile(name + ".crt", "");
  out->keyPath = WriteFile(name + ".key", "");
  if (!Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout",
            out->keyPath, "-out", out->certPath}))
    return false;
  out->certPem = ReadFile(out->certPath);
  return !out->certPem.empty();
}

// stunnel4 taking TLS on 127.0.0.1:accept and passing the plain stream to
// 127.0.0.1:connect.
inline bool StartStunnel(Peer& peer, uint16_t accept, uint16_t connect, const SelfSigned& cert) {
  std::string conf = "foreground = yes\npid =\ndebug = 0\n[up]\naccept = 127.0.0.1:" + std::to_string(accept) +
                     "\nconnect = 127.0.0.1:" + std::to_string(connect) + "\ncert = " + cert.certPath +
                     "\nkey = " + cert.keyPath + "\n";
  auto path = WriteFile("stunnel" + std::to_string(accept) + ".conf", conf);
  return peer.Start({"/usr/bin/stunnel4", path}, accept);
}

// tinyproxy on 127.0.0.1:port, optionally with Basic authorisation user:secret.
inline bool StartTinyproxy(Peer& peer, uint16_t port, bool auth) {
  std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                     "Allow 127.0.0.1\nLogLevel Critical\n";
  if (auth) conf += "BasicAuth user secret\n";
  auto path = WriteFile("tinyproxy" + std::to_string(port) + ".conf", conf);
  return peer.Start({"/usr/bin/tinyproxy", "-d", "-c", path}, port);
}

// Echoes every stream accepted on 127.0.0.1 until the test ends.
struct EchoServer {
  boost::asio::ip::tcp::acceptor acc;
  explicit EchoServer(Executor ex) : acc(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    task::Spawn(ex, Loop(), "echo");
  }
  uint16_t Port() const { return acc.local_endpoint().port(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  Task<void> Loop() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(use_nothrow);
      if (ec) co_return;
      task::Spawn(acc.get_executor(), Echo(net::NewTcpConn(std::move(s))), "echo conn");
    }
  }
  static Task<void> Echo(net::ConnPtr c) {
    std::array<std::byte, 2048> b;
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) break;
      auto w = co_await c->Write({b.data(), *n});
      if (!w) break;
    }
    (void)c->Close();
  }
};

}  // namespace nimbra::peers
