// Debian's sshd for tests and benchmarks: started on a free loopback port
// with host and client keys of its own in a private folder, and a
// throw-away password user when running as root.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/peers/peers.h"

namespace nimbra::outbound::testing {

inline constexpr const char* kSshd = "/usr/sbin/sshd";
inline constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every descendant of pid, deepest last (sshd puts each connection into a
// process of its own that outlives the listener).
inline std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* d = opendir("/proc")) {
    while (auto* e = readdir(d)) {
      pid_t p = atoi(e->d_name);
      if (p <= 0) continue;
      std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(st, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      all.emplace_back(p, ppid);
    }
    closedir(d);
  }
  std::vector<pid_t> out{pid};
  for (size_t i = 0; i < out.size(); ++i)
    for (auto [p, pp] : all)
      if (pp == out[i]) out.push_back(p);
  out.erase(out.begin());
  return out;
}

class Sshd {
 public:
  Sshd() {
    char tmpl[] = "/tmp/nimbra_sshd_XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);
    user_ = getpwuid(getuid())->pw_name;
  }
  ~Sshd() {
    Stop();
    (void)peers::Run({"/bin/rm", "-rf", dir_});
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  static bool Available() { return peers::Exists(kSshd) && peers::Exists(kSshKeygen); }

  const std::string& Dir() const { return dir_; }
  const std::string& User() const { return user_; }
  uint16_t Port() const { return port_; }

  // A key pair "<dir>/<name>" (+ ".pub"); extra arguments choose type,
  // format and passphrase. Returns the private key's PEM text.
  std::string KeyGen(const std::string& name, std::vector<std::string> args) {
    auto path = dir_ + "/" + name;
    std::vector<std::string> argv = {kSshKeygen, "-q", "-f", path, "-C", name};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!peers::Run(argv)) return {};
    return Slurp(path);
  }
  // The one-line public key of a generated pair.
  std::string Pub(const std::string& name) const {
    auto s = Slurp(dir_ + "/" + name + ".pub");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void Authorize(const std::string& name) {
    std::ofstream(dir_ + "/authorized_keys", std::ios::app) << Pub(name) << "\n";
  }
  void AddHostKey(const std::string& name) { host_keys_.push_back(dir_ + "/" + name); }

  // Starts (or restarts on the same port) the server.
  bool Start() {
    if (!port_) port_ = peers::FreePort();
    if (getuid() == 0) mkdir("/run/sshd", 0755);
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListenAddress 127.0.0.1\nAuthorizedKeysFile " + dir_ +
                       "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication yes\n"
                       // libssh2 1.10 signs RSA user keys with SHA-1 only.
                       "PubkeyAcceptedAlgorithms +ssh-rsa\n"
                       "KbdInteractiveAuthentication no\nPermitRootLogin yes\nAllowTcpForwarding yes\n"
                       "LogLevel ERROR\nMaxStartups 200\nMaxSessions 1000\nPidFile none\n";
    for (const auto& k : host_keys_) conf += "HostKey " + k + "\n";
    std::ofstream(dir_ + "/sshd_config") << conf;
    return peer_.Start({kSshd, "-D", "-e", "-f", dir_ + "/sshd_config"}, port_);
  }
  // Kills the listener and every connection it serves.
  void Stop() {
    if (peer_.Pid() <= 0) return;
    for (auto k : Descendants(peer_.Pid())) kill(k, SIGKILL);
    peer_.Stop();
  }

 private:
  std::string dir_;
  std::string user_;
  std::vector<std::string> host_keys_;
  uint16_t port_ = 0;
  peers::Peer peer_;
};

// A system user with a password, for password logins; only as root. Removed
// when dropped.
class PasswordUser {
 public:
  PasswordUser() {
    if (getuid() != 0 || !peers::Exists("/usr/sbin/useradd")) return;
    DropStale();
    name_ = "nimbrassh" + std::to_string(getpid());
    password_ = "pw-" + std::to_string(getpid()) + "-ok";
    if (!peers::Run({"/usr/sbin/useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/bin/sh", name_})) {
      name_.clear();
      return;
    }
    FILE* p = popen("/usr/sbin/chpasswd", "w");
    if (p) {
      fprintf(p, "%s:%s\n", name_.c_str(), password_.c_str());
      if (pclose(p) != 0) Drop();
    } else {
      Drop();
    }
  }
  ~PasswordUser() { Drop(); }
  PasswordUser(const PasswordUser&) = delete;
  PasswordUser& operator=(const PasswordUser&) = delete;

  bool Ok() const { return !name_.empty(); }
  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }

 private:
  // Users left by runs that were killed before they could remove theirs.
  static void DropStale() {
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("nimbrassh")) continue;
      auto name = line.substr(0, line.find(':'));
      auto pid = name.substr(9);
      if (pid.empty() || access(("/proc/" + pid).c_str(), F_OK) == 0) continue;
      (void)peers::Run({"/usr/sbin/userdel", "-f", name});
    }
  }
  void Drop() {
    if (name_.empty()) return;
    (void)peers::Run({"/usr/sbin/userdel", "-f", name_});
    name_.clear();
  }
  std::string name_, password_;
};

}  // namespace nimbra::outbound::testing
