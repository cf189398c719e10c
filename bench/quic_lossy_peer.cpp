// Our QUIC transport as a process, with the command line of the quic-go peer
// of the interop tests (transport/quic/testdata/quicpeer), so that
// bench/quic_lossy.py runs either stack, or one against the other, through
// the same impairment relay.
//
//   server: -mode server -addr IP:PORT -cert PEM -key PEM [-sink]
//           (prints "ready"; with -sink reads each stream to its end and
//           finishes it, answering nothing; without, echoes each stream)
//   client: -mode client -addr IP:PORT [-insecure] [-name SNI] [-timeout S]
//           -dials N   one line per handshake: "handshake <ms>" or
//                      "failed <ms> <error>", then "handshakes_per_s <n>"
//           -sink -size BYTES   one stream of BYTES to the server, timed to
//                      the server's finish: "bytes_per_s <n>"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "common/net/tcp.h"
#include "common/peers/peers.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "component/tls/server.h"
#include "transport/quic/connection.h"

namespace {

using namespace nimbra;
using namespace nimbra::quic;

constexpr const char* kAlpn = "nimbra-test";
constexpr size_t kChunk = 64 * 1024;

struct Args {
  std::map<std::string, std::string> v;
  std::string Get(const std::string& k, std::string def = "") const {
    auto it = v.find(k);
    return it == v.end() ? def : it->second;
  }
  bool Has(const std::string& k) const { return v.count(k) > 0; }
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("-", 0) != 0) continue;
    k = k.substr(k.rfind("-", 1) == 1 ? 2 : 1);
    bool flag = k == "sink" || k == "insecure";
    a.v[k] = flag || i + 1 >= argc ? "1" : argv[++i];
  }
  return a;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "quic_lossy_peer: %s\n", what.c_str());
  std::exit(1);
}

Result<net::AddrPort> Address(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return Failf("address {}: want IP:PORT", s);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(s.substr(0, colon), ec);
  if (ec) return Failf("address {}: {}", s, ec.message());
  return net::AddrPort(ip, static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
}

TransportConfig Transport(const Args& a) {
  TransportConfig tc;
  tc.handshake_timeout = std::chrono::seconds(std::atoi(a.Get("timeout", "20").c_str()));
  tc.max_idle_timeout = std::chrono::seconds(30);
  return tc;
}

Task<void> Serve(StreamPtr s, bool sink) {
  std::vector<std::byte> buf(kChunk);
  while (true) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!sink) {
      const std::span<const std::byte> got(buf.data(), *n);
      auto w = co_await s->Write(got);
      if (!w) co_return;
    }
  }
  (void)s->CloseWrite();
}

Task<void> ServeConnection(ConnectionPtr c, bool sink) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    task::Spawn(ex, Serve(*s, sink), "serve stream");
  }
}

Task<int> RunServer(Args a) {
  auto addr = Address(a.Get("addr", "127.0.0.1:0"));
  if (!addr) Fail(addr.error().Message());
  auto pc = co_await net::ListenUdp(*addr);
  if (!pc) Fail(pc.error().Wrap("listen").Message());
  auto kp = ca::ParseKeyPair(peers::ReadFile(a.Get("cert")), peers::ReadFile(a.Get("key")));
  if (!kp) Fail(kp.error().Wrap("key pair").Message());
  auto tls = std::make_shared<tls::ServerConfig>();
  tls->GetCertificate = [k = *kp] { return k; };
  tls->NextProtos = {kAlpn};
  ServerConfig sc;
  sc.tls = tls;
  sc.transport = Transport(a);
  auto l = Listen(*pc, sc);
  if (!l) Fail(l.error().Wrap("listen").Message());
  std::printf("ready\n");
  std::fflush(stdout);
  bool sink = a.Has("sink");
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto c = co_await (*l)->Accept();
    if (!c) co_return 1;
    task::Spawn(ex, ServeConnection(*c, sink), "serve connection");
  }
}

Task<Result<ConnectionPtr>> DialOnce(const Args& a, net::AddrPort to) {
  const net::AddrPort local(asio::ip::make_address(to.addr.is_v6() ? "::1" : "127.0.0.1"), 0);
  auto pc = co_await net::ListenUdp(local);
  if (!pc) co_return Fail(pc.error());
  auto tls = std::make_shared<tls::Config>();
  tls->ServerName = a.Get("name", "localhost");
  tls->InsecureSkipVerify = true;
  tls->NextProtos = {kAlpn};
  ClientConfig cc;
  cc.tls = tls;
  cc.transport = Transport(a);
  const task::Context ctx = task::Context::Background();
  co_return co_await Dial(ctx, *pc, to, cc);
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Long enough for the last close to leave, so the server does not hold
// the connection to its idle timeout.
Task<void> Linger() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, std::chrono::milliseconds(100));
  co_await t.async_wait(asio::use_awaitable);
}

Task<int> RunClient(Args a) {
  auto to = Address(a.Get("addr"));
  if (!to) Fail(to.error().Message());
  if (int dials = std::atoi(a.Get("dials", "0").c_str()); dials > 0) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < dials; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto c = co_await DialOnce(a, *to);
      if (c) {
        std::printf("handshake %.1f\n", Since(t0) * 1e3);
        (void)(*c)->CloseWithError(0, "");
      } else {
        std::printf("failed %.1f %s\n", Since(t0) * 1e3, c.error().Message().c_str());
      }
      std::fflush(stdout);
    }
    std::printf("handshakes_per_s %.1f\n", dials / Since(start));
    co_await Linger();
    co_return 0;
  }
  auto c = co_await DialOnce(a, *to);
  if (!c) Fail(c.error().Message());
  auto s = co_await (*c)->OpenStream();
  if (!s) Fail(s.error().Message());
  size_t total = static_cast<size_t>(std::atoll(a.Get("size", "1048576").c_str()));
  std::vector<std::byte> chunk(kChunk);
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(kChunk, total - sent);
    const std::span<const std::byte> piece(chunk.data(), n);
    auto w = co_await (*s)->Write(piece);
    if (!w) Fail(w.error().Wrap("write").Message());
    sent += n;
  }
  (void)(*s)->CloseWrite();
  std::byte b[64];
  while (co_await (*s)->Read(b)) {
  }
  std::printf("bytes_per_s %.0f\n", static_cast<double>(total) / Since(start));
  std::fflush(stdout);
  (void)(*c)->CloseWithError(0, "");
  co_await Linger();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = Parse(argc, argv);
  asio::io_context io(1);
  std::string mode = a.Get("mode", "server");
  int rc = 1;
  asio::co_spawn(io, mode == "server" ? RunServer(a) : RunClient(a), [&](std::exception_ptr e, int r) {
    rc = e ? 1 : r;
    io.stop();
  });
  io.run();
  return rc;
}
