// Our TLS engine beside OpenSSL in one run, over loopback TCP pairs in one
// process: full handshakes (the OpenSSL server answering our client and
// OpenSSL's own client; our server answering a hybrid X25519MLKEM768 hello
// and the same hello without the hybrid share) and bulk reads through each
// client's record layer from the same OpenSSL server. Certificates are not
// verified on either client, so neither pays for a chain.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "component/tls/client.h"
#include "component/tls/fingerprint.h"
#include "component/tls/server.h"
#include "component/tls/uclient.h"

namespace {

using namespace nimbra;
using namespace boost::asio::experimental::awaitable_operators;

tls::KeyPairPtr KeyPair() {
  static tls::KeyPairPtr kp = [] {
    auto pair = ca::NewRandomTLSKeyPair("p256");
    return pair ? ca::ParseKeyPair(pair->CertPEM, pair->KeyPEM).value_or(nullptr) : nullptr;
  }();
  return kp;
}

tls::ServerConfig ServerCfg(bool engine) {
  tls::ServerConfig sc;
  auto kp = KeyPair();
  sc.GetCertificate = [kp] { return kp; };
  sc.NextProtos = {"http/1.1"};
  sc.Engine = engine;
  return sc;
}

tls::ConfigPtr ClientCfg() {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = "localhost";
  cfg->InsecureSkipVerify = true;
  cfg->NextProtos = {"http/1.1"};
  return cfg;
}

enum class Client { kOpenSSL, kEngine, kChrome, kChromeWithoutHybrid };

Task<Result<net::ConnPtr>> Dial(Client kind, net::ConnPtr raw) {
  auto ctx = task::Context::Background();
  if (kind == Client::kOpenSSL) {
    auto c = co_await tls::Client(ctx, raw, ClientCfg());
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  }
  auto id = kind == Client::kEngine ? tls::HelloIdentity{} : tls::GetFingerprint("chrome").first;
  auto c = tls::UClient(raw, ClientCfg(), id);
  if (kind == Client::kChromeWithoutHybrid) NIMBRA_CO_TRY_VOID(tls::BuildRemovedX25519MLKEM768HandshakeState(*c));
  NIMBRA_CO_TRY_VOID(co_await c->Handshake(ctx));
  co_return net::ConnPtr(c);
}

// One handshake each way over a fresh TCP pair; both ends then close.
bool Handshake(const tls::Server& server, Client kind) {
  return task::RunSync<bool>([&]() -> Task<bool> {
    auto [a, b] = co_await net::testing::TcpPair();
    auto both = co_await (server.Handshake(task::Context::Background(), b) && Dial(kind, a));
    bool ok = std::get<0>(both).has_value() && std::get<1>(both).has_value();
    if (std::get<0>(both)) (void)(*std::get<0>(both))->Close();
    if (std::get<1>(both)) (void)(*std::get<1>(both))->Close();
    co_return ok;
  });
}

void Handshakes(benchmark::State& state, bool engine_server, Client kind) {
  auto server = tls::Server::New(ServerCfg(engine_server));
  if (!server || !KeyPair()) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state)
    if (!Handshake(**server, kind)) {
      state.SkipWithError("handshake failed");
      return;
    }
  state.SetItemsProcessed(state.iterations());
}

// The OpenSSL server writes `total` bytes in 16 KiB writes; the client reads
// them through its record layer.
void Bulk(benchmark::State& state, Client kind) {
  constexpr size_t kTotal = 64 << 20;
  auto server = tls::Server::New(ServerCfg(false));
  if (!server || !KeyPair()) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state) {
    bool ok = task::RunSync<bool>([&]() -> Task<bool> {
      auto [a, b] = co_await net::testing::TcpPair();
      auto both = co_await ((*server)->Handshake(task::Context::Background(), b) && Dial(kind, a));
      if (!std::get<0>(both) || !std::get<1>(both)) co_return false;
      auto s = *std::get<0>(both);
      auto c = *std::get<1>(both);
      auto send = [](net::ConnPtr s) -> Task<void> {
        std::vector<std::byte> chunk(16 * 1024, std::byte{'x'});
        for (size_t sent = 0; sent < kTotal; sent += chunk.size())
          if (!co_await s->Write(chunk)) break;
        (void)s->Close();
      };
      auto receive = [](net::ConnPtr c) -> Task<size_t> {
        std::vector<std::byte> buf(64 * 1024);
        size_t got = 0;
        while (got < kTotal) {
          auto n = co_await c->Read(buf);
          if (!n) break;
          got += *n;
        }
        (void)c->Close();
        co_return got;
      };
      auto done = co_await (send(s) && receive(c));
      co_return done == kTotal;
    });
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

BENCHMARK_CAPTURE(Handshakes, openssl_server_openssl_client, false, Client::kOpenSSL)->UseRealTime();
BENCHMARK_CAPTURE(Handshakes, openssl_server_engine_client, false, Client::kEngine)->UseRealTime();
BENCHMARK_CAPTURE(Handshakes, openssl_server_engine_chrome, false, Client::kChrome)->UseRealTime();
BENCHMARK_CAPTURE(Handshakes, engine_server_chrome_x25519mlkem768, true, Client::kChrome)->UseRealTime();
BENCHMARK_CAPTURE(Handshakes, engine_server_chrome_x25519, true, Client::kChromeWithoutHybrid)->UseRealTime();
BENCHMARK_CAPTURE(Bulk, openssl_client, Client::kOpenSSL)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Bulk, engine_client, Client::kEngine)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
