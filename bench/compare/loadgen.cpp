// Load generator for the side-by-side proxy comparison (driven by run.py).
//
//   loadgen sink                         data server; prints "PORT <n>"
//   loadgen fwd                          plain SOCKS5 forwarder, two threads per
//                                        connection; prints "PORT <n>"
//   loadgen stream  PROXY TARGET STREAMS BYTES   prints "seconds=<s> bytes=<n>"
//   loadgen conns   PROXY TARGET SECONDS [MAX]   prints "conns=<n> seconds=<s>" and the
//                                                median, 90th and 99th percentile time of
//                                                one connection (us); stops after MAX when given
//   loadgen idle    PROXY TARGET COUNT           prints "READY", closes on a
//                                                line from stdin, prints "DONE"
//
// PROXY is host:port of a SOCKS5 (no auth) server, or "none" to connect to
// TARGET straight. Everything is blocking sockets and threads on purpose: the
// generator must be simple enough that its own cost is obvious.
//
// Sink protocol, first byte sent by the client:
//   'D' + 8-byte big-endian length: the sink sends that many bytes, closes.
//   'E': the sink answers 'e' and closes.
//   'I': the sink answers 'i' and holds the connection until the client closes.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDataChunk = 1 << 20;
constexpr size_t kForwardBuffer = 256 << 10;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

struct Endpoint {
  sockaddr_in addr{};
};

Endpoint ParseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    errno = EINVAL;
    Die("bad endpoint " + text);
  }
  Endpoint ep;
  ep.addr.sin_family = AF_INET;
  ep.addr.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &ep.addr.sin_addr) != 1) {
    errno = EINVAL;
    Die("bad address " + text);
  }
  return ep;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool WriteAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads until the peer closes; false on error or unexpected data.
bool WaitEof(int fd) {
  char c;
  for (;;) {
    ssize_t r = ::recv(fd, &c, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r == 0;
  }
}

int Listen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) Die("bind");
  if (::listen(fd, 4096) < 0) Die("listen");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("PORT %u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  return fd;
}

int ConnectTo(const sockaddr_in& a) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    ::close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

// Opens a connection to target, through the SOCKS5 proxy when one is given.
// The greeting and the request are separate round trips, as most clients do.
int Open(const Endpoint* proxy, const Endpoint& target, const timeval* timeout = nullptr) {
  int fd = ConnectTo(proxy == nullptr ? target.addr : proxy->addr);
  if (fd < 0) return -1;
  if (timeout) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, timeout, sizeof *timeout);
  if (proxy == nullptr) return fd;
  auto fail = [fd] {
    ::close(fd);
    return -1;
  };
  const uint8_t hello[3] = {5, 1, 0};
  uint8_t reply[4];
  if (!WriteAll(fd, hello, sizeof hello) || !ReadAll(fd, reply, 2) || reply[0] != 5 || reply[1] != 0) return fail();
  uint8_t req[10] = {5, 1, 0, 1};
  std::memcpy(req + 4, &target.addr.sin_addr, 4);
  std::memcpy(req + 8, &target.addr.sin_port, 2);
  if (!WriteAll(fd, req, sizeof req) || !ReadAll(fd, reply, 4) || reply[1] != 0) return fail();
  size_t rest = 0;
  uint8_t skip[262];
  switch (reply[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3:
      if (!ReadAll(fd, skip, 1)) return fail();
      rest = size_t{skip[0]} + 2;
      break;
    default: return fail();
  }
  if (!ReadAll(fd, skip, rest)) return fail();
  return fd;
}

// Accepts on a fresh loopback port forever, handing each connection to serve.
template <typename Serve>
[[noreturn]] void AcceptLoop(Serve serve) {
  int lfd = Listen(0);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die("accept");
    }
    NoDelay(fd);
    serve(fd);
  }
}

// ---- sink ----

void SinkConn(int fd, uint8_t cmd) {
  if (cmd == 'D') {
    uint8_t len8[8];
    if (ReadAll(fd, len8, 8)) {
      uint64_t left = 0;
      for (uint8_t b : len8) left = left << 8 | b;
      static const std::unique_ptr<char[]> chunk = [] {
        auto p = std::make_unique<char[]>(kDataChunk);
        std::memset(p.get(), 'x', kDataChunk);
        return p;
      }();
      while (left > 0) {
        size_t n = left < kDataChunk ? static_cast<size_t>(left) : kDataChunk;
        if (!WriteAll(fd, chunk.get(), n)) break;
        left -= n;
      }
    }
  } else if (cmd == 'I') {
    if (WriteAll(fd, "i", 1)) WaitEof(fd);
  }
  ::close(fd);
}

void SinkAccepted(int fd) {
  // Short requests are served on the accept thread: a thread per
  // connection would make the direct baseline pay for thread creation.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t cmd = 0;
  if (!ReadAll(fd, &cmd, 1)) {
    ::close(fd);
    return;
  }
  if (cmd == 'E') {
    WriteAll(fd, "e", 1);
    ::close(fd);
    return;
  }
  timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  std::thread(SinkConn, fd, cmd).detach();
}

// ---- plain forwarder ----

// Copies src to dst until src ends, then passes the end on.
void Pump(int src, int dst) {
  // Left uninitialised: an idle connection should not make these resident.
  std::unique_ptr<char[]> buf(new char[kForwardBuffer]);
  for (;;) {
    ssize_t r = ::recv(src, buf.get(), kForwardBuffer, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (!WriteAll(dst, buf.get(), static_cast<size_t>(r))) break;
  }
  ::shutdown(dst, SHUT_WR);
}

void ForwardConn(int cfd) {
  uint8_t head[262];
  int ufd = -1;
  do {
    if (!ReadAll(cfd, head, 2) || head[0] != 5 || !ReadAll(cfd, head + 2, head[1])) break;
    if (!WriteAll(cfd, "\x05\x00", 2)) break;
    if (!ReadAll(cfd, head, 4) || head[0] != 5 || head[1] != 1) break;
    sockaddr_storage ss{};
    socklen_t sl = 0;
    if (head[3] == 1) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      uint8_t b[6];
      if (!ReadAll(cfd, b, 6)) break;
      a->sin_family = AF_INET;
      std::memcpy(&a->sin_addr, b, 4);
      std::memcpy(&a->sin_port, b + 4, 2);
      sl = sizeof *a;
    } else if (head[3] == 4) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      uint8_t b[18];
      if (!ReadAll(cfd, b, 18)) break;
      a->sin6_family = AF_INET6;
      std::memcpy(&a->sin6_addr, b, 16);
      std::memcpy(&a->sin6_port, b + 16, 2);
      sl = sizeof *a;
    } else {
      break;  // names are not needed by the comparison
    }
    ufd = ::socket(ss.ss_family, SOCK_STREAM, 0);
    bool ok = ufd >= 0 && ::connect(ufd, reinterpret_cast<sockaddr*>(&ss), sl) == 0;
    const uint8_t rep[10] = {5, static_cast<uint8_t>(ok ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
    if (!WriteAll(cfd, rep, sizeof rep) || !ok) break;
    NoDelay(ufd);
    std::thread back(Pump, ufd, cfd);
    Pump(cfd, ufd);
    back.join();
  } while (false);
  if (ufd >= 0) ::close(ufd);
  ::close(cfd);
}

// ---- clients ----

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int RunStream(const Endpoint* proxy, const Endpoint& target, int streams, uint64_t bytes) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    int fd = Open(proxy, target);
    if (fd < 0) Die("open stream");
    fds.push_back(fd);
  }
  std::atomic<uint64_t> got{0};
  std::barrier sync(streams + 1);
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([fd, bytes, &got, &sync] {
      std::unique_ptr<char[]> buf(new char[kDataChunk]);
      uint8_t req[9] = {'D'};
      for (int i = 0; i < 8; ++i) req[1 + i] = static_cast<uint8_t>(bytes >> (56 - 8 * i));
      sync.arrive_and_wait();
      if (!WriteAll(fd, req, sizeof req)) return;
      uint64_t n = 0;
      for (;;) {
        ssize_t r = ::recv(fd, buf.get(), kDataChunk, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<uint64_t>(r);
      }
      got += n;
    });
  }
  sync.arrive_and_wait();
  auto start = Clock::now();
  for (auto& t : threads) t.join();
  double s = Seconds(Clock::now() - start);
  for (int fd : fds) ::close(fd);
  std::printf("seconds=%.6f bytes=%llu expected=%llu\n", s, static_cast<unsigned long long>(got.load()),
              static_cast<unsigned long long>(bytes * static_cast<uint64_t>(streams)));
  return got.load() == bytes * static_cast<uint64_t>(streams) ? 0 : 1;
}

int RunConns(const Endpoint* proxy, const Endpoint& target, double seconds, uint64_t max) {
  uint64_t done = 0, failed = 0;
  std::vector<double> us;  // one connection: connect, handshake, 1-byte echo, close
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end && failed < 100 && (max == 0 || done < max)) {
    auto t0 = Clock::now();
    int fd = Open(proxy, target);
    char c = 0;
    bool ok = fd >= 0 && WriteAll(fd, "E", 1) && ReadAll(fd, &c, 1) && c == 'e';
    if (fd >= 0) ::close(fd);
    ok ? ++done : ++failed;
    if (ok) us.push_back(Seconds(Clock::now() - t0) * 1e6);
  }
  auto rank = [&us](double q) {
    if (us.empty()) return 0.0;
    auto at = us.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(us.size() - 1));
    std::nth_element(us.begin(), at, us.end());
    return *at;
  };
  double p50 = rank(0.5), p90 = rank(0.9), p99 = rank(0.99);
  std::printf("conns=%llu failed=%llu seconds=%.6f p50_us=%.1f p90_us=%.1f p99_us=%.1f\n",
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(failed),
              Seconds(Clock::now() - start), p50, p90, p99);
  return failed == 0 ? 0 : 1;
}

// A proxy out of descriptors may leave a connection unanswered in its
// backlog; the idle run then reports how many it held instead of hanging.
int OpenWithTimeout(const Endpoint* proxy, const Endpoint& target) {
  const timeval five{5, 0};
  return Open(proxy, target, &five);
}

int RunIdle(const Endpoint* proxy, const Endpoint& target, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = OpenWithTimeout(proxy, target);
    char c = 0;
    // The answer proves the proxy's upstream leg is open too.
    if (fd < 0 || !WriteAll(fd, "I", 1) || !ReadAll(fd, &c, 1) || c != 'i') {
      std::fprintf(stderr, "loadgen: idle connection %d failed\n", i);
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::printf("READY %zu\n", fds.size());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  for (int fd : fds) ::close(fd);
  std::printf("DONE\n");
  return static_cast<int>(fds.size()) == count ? 0 : 1;
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: loadgen sink | fwd | stream PROXY TARGET STREAMS BYTES |"
               " conns PROXY TARGET SECONDS [MAX] | idle PROXY TARGET COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseFileLimit();
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  if (mode == "sink") AcceptLoop(SinkAccepted);
  if (mode == "fwd") AcceptLoop([](int fd) { std::thread(ForwardConn, fd).detach(); });
  if (argc < 5) return Usage();
  std::string proxy_text = argv[2];
  Endpoint proxy_ep;
  const Endpoint* proxy = nullptr;
  if (proxy_text != "none") {
    proxy_ep = ParseEndpoint(proxy_text);
    proxy = &proxy_ep;
  }
  Endpoint target = ParseEndpoint(argv[3]);
  if (mode == "stream" && argc == 6) return RunStream(proxy, target, std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10));
  if (mode == "conns" && (argc == 5 || argc == 6))
    return RunConns(proxy, target, std::atof(argv[4]), argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0);
  if (mode == "idle" && argc == 5) return RunIdle(proxy, target, std::atoi(argv[4]));
  return Usage();
}
