#include "component/keepalive/keepalive.h"

#include <cstdio>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

namespace nimbra::keepalive {

namespace {
std::atomic<int64_t> g_idle{0};
std::atomic<int64_t> g_interval{0};
std::atomic<bool> g_off{false};

struct Subscribers {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, std::function<void(bool)>> fns;
};
Subscribers& Subs() {
  static Subscribers s;
  return s;
}

int Seconds(int64_t ns) {
  if (ns <= 0) return 15;
  return static_cast<int>((ns + 999'999'999) / 1'000'000'000);
}

bool ProbeCount() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return true;  // Linux has always had TCP_KEEPCNT
  int one = 1;
  bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) == 0 || errno != ENOPROTOOPT;
  ::close(fd);
  return ok;
}
// The kernel's probe count for sockets that set none (read once; -1 when
// unknown, so the count is always set).
int SystemProbeCount() {
  static const int count = [] {
    FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_keepalive_probes", "re");
    if (!f) return -1;
    int v = -1;
    if (std::fscanf(f, "%d", &v) != 1) v = -1;
    std::fclose(f);
    return v;
  }();
  return count;
}
}  // namespace

void SetKeepAliveIdle(Duration d) { g_idle.store(d.count()); }
void SetKeepAliveInterval(Duration d) { g_interval.store(d.count()); }

void SetDisableKeepAlive(bool off) {
  g_off.store(off);
  std::vector<std::function<void(bool)>> fns;
  {
    auto& s = Subs();
    std::lock_guard lock(s.mu);
    for (auto& [id, fn] : s.fns) fns.push_back(fn);
  }
  // On the caller's frame, in order: the apply that changed the switch opens
  // its listeners only after every subscriber has taken the new settings.
  for (auto& fn : fns) fn(off);
}

Duration KeepAliveIdle() { return Duration(g_idle.load()); }
Duration KeepAliveInterval() { return Duration(g_interval.load()); }
bool DisableKeepAlive() { return g_off.load(); }
bool SupportTCPKeepAliveCount() {
  static const bool supported = ProbeCount();
  return supported;
}

std::function<void()> OnDisableKeepAliveChange(std::function<void(bool)> fn) {
  auto& s = Subs();
  std::lock_guard lock(s.mu);
  uint64_t id = s.next++;
  s.fns.emplace(id, std::move(fn));
  return [id] {
    auto& s = Subs();
    std::lock_guard lock(s.mu);
    s.fns.erase(id);
  };
}

Config CurrentConfig() {
  Config c;
  c.enable = !DisableKeepAlive();
  c.idle_seconds = Seconds(g_idle.load());
  c.interval_seconds = Seconds(g_interval.load());
  c.count = SupportTCPKeepAliveCount() ? 9 : -1;
  return c;
}

Result<> SetNetDialer(int fd) {
  auto c = CurrentConfig();
  int on = c.enable ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return Fail(Error::FromErrno(errno, "keepalive"));
  if (!c.enable) return Ok();
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &c.idle_seconds, sizeof c.idle_seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &c.interval_seconds, sizeof c.interval_seconds) != 0)
    return Fail(Error::FromErrno(errno, "keepalive"));
  // A count equal to the kernel's own default needs no system call on every
  // dialled socket.
  if (c.count > 0 && c.count != SystemProbeCount() &&
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &c.count, sizeof c.count) != 0)
    return Fail(Error::FromErrno(errno, "keepalive"));
  return Ok();
}

}  // namespace nimbra::keepalive
