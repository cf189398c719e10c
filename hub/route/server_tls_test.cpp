// The controller's TLS endpoint with ECH keys, on a loopback port: our
// client with the published configuration reaches /version under the inner
// name; one with another server's configuration is answered with the outer
// hello and told the server's configurations; keys that do not load keep the
// endpoint closed.
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/task/sync.h"
#include "component/ech/testing_ech.h"
#include "component/tls/engine_conn.h"
#include "component/tls/testing_certs.h"
#include "component/tls/uclient.h"
#include "hub/route/route.h"

namespace nimbra::route {
namespace {

struct Fetched {
  std::string error;
  std::string reply;
  bool ech_accepted = false;
  std::vector<uint8_t> retry;
};

Fetched GetVersion(uint16_t port, const std::vector<uint8_t>& config_list) {
  return task::RunSync<Fetched>([&]() -> Task<Fetched> {
    Fetched f;
    auto raw = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), port));
    if (!raw) {
      f.error = "dial: " + raw.error().Message();
      co_return f;
    }
    auto cfg = std::make_shared<tls::Config>();
    cfg->ServerName = "example.test";
    cfg->RootCAs = tls::testing::RootStore();
    cfg->NextProtos = {"http/1.1"};
    cfg->EncryptedClientHelloConfigList = config_list;
    auto conn = tls::UClient(*raw, cfg, tls::HelloIdentity{});
    auto hs = co_await conn->Handshake(task::Context::Background());
    f.retry = conn->ECHRetryConfigs();
    if (!hs) {
      f.error = hs.error().Message();
      co_return f;
    }
    f.ech_accepted = conn->State().ECHAccepted;
    // Without a secret only a loopback Host is served.
    std::string req = "GET /version HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    (void)co_await conn->Write(net::AsBytes(req));
    std::vector<std::byte> buf(4096);
    while (true) {
      auto n = co_await conn->Read(buf);
      if (!n || *n == 0) break;
      f.reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (void)conn->Close();
    co_return f;
  });
}

TEST(ControllerTls, EncryptedClientHello) {
  const auto& pki = tls::testing::TestPki();
  ASSERT_TRUE(pki.ok);
  // The public name is the certificate's too, so a rejected client can
  // check the server it was answered by.
  auto served = ech::testing::MakeKey("example.test", 4);
  auto stranger = ech::testing::MakeKey("example.test", 4);
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:" + std::to_string(tls::testing::FreePort());
  cfg.Certificate = peers::ReadFile(pki.Crt("ec"));
  cfg.PrivateKey = peers::ReadFile(pki.Key("ec"));
  cfg.EchKey = ech::testing::KeysPem({served});
  ReCreateServer(cfg);
  uint16_t port = static_cast<uint16_t>(std::stoi(cfg.TLSAddr.substr(cfg.TLSAddr.rfind(':') + 1)));

  auto ok = GetVersion(port, served.list);
  EXPECT_EQ(ok.error, "");
  EXPECT_TRUE(ok.ech_accepted);
  EXPECT_EQ(ok.reply.substr(0, 15), "HTTP/1.1 200 OK") << ok.reply;
  EXPECT_NE(ok.reply.find("\"version\""), std::string::npos) << ok.reply;

  auto rejected = GetVersion(port, stranger.list);
  EXPECT_EQ(rejected.error, "tls: server rejected ECH");
  EXPECT_EQ(rejected.retry, served.list);

  // Keys that cannot be read: no endpoint.
  cfg.EchKey = "-----BEGIN ECH KEYS-----\n-----END ECH KEYS-----\n";
  ReCreateServer(cfg);
  auto closed = GetVersion(port, served.list);
  EXPECT_EQ(closed.error.rfind("dial: ", 0), 0u) << closed.error;
  CloseAll();
}

}  // namespace
}  // namespace nimbra::route
