// Test helpers shared by the QUIC tests: our own client and server
// configurations on the test PKI, a peer process bound to a UDP port, and
// the few HTTP/3 bytes an HTTP/3 peer needs to answer (a GET with a static
// QPACK block, a 200 response, frame splitting).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "common/peers/peers.h"
#include "component/ca/ca.h"
#include "component/tls/server.h"
#include "component/tls/testing_certs.h"
#include "transport/quic/connection.h"
#include "transport/quic/wire.h"

extern char** environ;

namespace nimbra::quic::testing {

using tls::testing::TestPki;

inline std::shared_ptr<tls::ServerConfig> ServerTls(std::vector<std::string> alpn) {
  auto pair = ca::ParseKeyPair(peers::ReadFile(TestPki().Crt("ec")),
                               peers::ReadFile(TestPki().Key("ec")));
  auto cfg = std::make_shared<tls::ServerConfig>();
  tls::KeyPairPtr kp = pair ? *pair : nullptr;
  cfg->GetCertificate = [kp] { return kp; };
  cfg->NextProtos = std::move(alpn);
  return cfg;
}

inline std::shared_ptr<tls::Config> ClientTls(std::vector<std::string> alpn) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = "example.test";
  cfg->RootCAs = tls::testing::RootStore();
  cfg->NextProtos = std::move(alpn);
  return cfg;
}

// Whether something listens on a UDP port of 127.0.0.1 (/proc/net/udp).
// Everything a stream carries until its peer ends it.
inline Task<std::string> ReadAll(StreamPtr s) {
  std::string out;
  std::vector<std::byte> buf(16384);
  while (true) {
    auto r = co_await s->Read(buf);
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

inline bool UdpBound(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char want[16];
  snprintf(want, sizeof want, ":%04X ", port);
  while (std::getline(in, line))
    if (line.find(want) != std::string::npos && line.find(want) < 30) return true;
  return false;
}

// A peer process with its output in a log file; stopped by its pid.
// Builds a Go program (src: the folder of its main.go) against Debian's
// quic-go in GOPATH mode into `dir`, when missing or older than its source;
// the binary's path, or empty when Go or quic-go is not installed or the
// build failed.
inline std::string BuildGoPeer(const std::string& src, const std::string& dir, const std::string& name) {
  if (!peers::Exists("/usr/bin/go") ||
      !std::filesystem::exists("/usr/share/gocode/src/github.com/lucas-clemente/quic-go"))
    return std::string();
  std::string bin = dir + "/" + name;
  std::error_code ec;
  if (std::filesystem::exists(bin) &&
      std::filesystem::last_write_time(bin, ec) >= std::filesystem::last_write_time(src + "/main.go", ec))
    return bin;
  // Cases run in parallel processes: each builds in a folder of its own and
  // renames the result into place, which is atomic (a shared output name
  // lost one process its rename, and its case was skipped).
  std::string work = dir + "/build-" + std::to_string(getpid());
  std::filesystem::create_directories(work + "/src/" + name);
  std::filesystem::copy_file(src + "/main.go", work + "/src/" + name + "/main.go",
                             std::filesystem::copy_options::overwrite_existing);
  std::string out = peers::Output("cd " + work + " && GO111MODULE=off GOPATH=/usr/share/gocode:" + work + " GOCACHE=" +
                                  dir + "/cache go build -o " + work + "/" + name + " " + name + " 2>&1 && mv " + work +
                                  "/" + name + " " + bin + " && echo built");
  std::filesystem::remove_all(work, ec);
  return out.find("built") != std::string::npos ? bin : std::string();
}

class Process {
 public:
  ~Process() { Stop(); }
  bool Start(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }
  // Waits until a UDP socket is bound on the port (taken from
  // peers::FreePort, nobody else's), or the process has ended; a loaded
  // machine may take long to start a peer, so the limit only guards a hang.
  bool WaitUdp(uint16_t port, std::chrono::seconds hang_guard = std::chrono::seconds(300)) {
    auto end = std::chrono::steady_clock::now() + hang_guard;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (UdpBound(port)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until a line of the log begins with `prefix` (a peer that prints
  // its bound address once it serves); the rest of that line, or nothing
  // once the process has ended without it. The limit only guards a hang.
  std::optional<std::string> WaitLine(const std::string& log, std::string_view prefix,
                                      std::chrono::seconds hang_guard = std::chrono::seconds(300)) {
    auto end = std::chrono::steady_clock::now() + hang_guard;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      bool exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (exited) pid_ = -1;  // reaped: never signalled again
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) return line.substr(prefix.size());
      if (exited) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // Waits for the exit (bounded); the exit status, or -1.
  int Wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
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

// --- HTTP/3 by hand ------------------------------------------------------------

inline void Frame(std::string& out, uint64_t type, std::string_view payload) {
  Bytes b;
  AppendVarint(b, type);
  AppendVarint(b, payload.size());
  out.append(b.begin(), b.end());
  out.append(payload);
}

// A control stream: its type and an empty SETTINGS frame.
inline std::string ControlStream() {
  std::string s(1, '\0');
  Frame(s, 0x04, "");
  return s;
}

// GET path with a QPACK block of static references and literals.
inline std::string Get(std::string_view authority, std::string_view path) {
  std::string q("\x00\x00", 2);
  q += '\xd1';  // :method GET
  q += '\xd7';  // :scheme https
  q += '\x50';  // :authority, literal value
  q += static_cast<char>(authority.size());
  q += authority;
  q += '\x51';  // :path, literal value
  q += static_cast<char>(path.size());
  q += path;
  std::string out;
  Frame(out, 0x01, q);
  return out;
}

inline std::string Response200(std::string_view body) {
  std::string out;
  Frame(out, 0x01, std::string_view("\x00\x00\xd9", 3));  // :status 200
  Frame(out, 0x00, body);
  return out;
}

// The DATA payloads of a request or response stream; false when the bytes
// do not split into whole frames.
inline bool DataOf(std::string_view s, std::string& body, bool& saw_headers) {
  Reader r(AsView(s));
  while (!r.Empty()) {
    uint64_t type = r.Varint();
    uint64_t len = r.Varint();
    auto p = r.Take(len);
    if (!r.Ok()) return false;
    if (type == 0x01) saw_headers = true;
    if (type == 0x00) body.append(p.begin(), p.end());
  }
  return r.Ok();
}

}  // namespace nimbra::quic::testing
