/*
 * Exercises the mieru adapter from its option record up to live streams. The first two tests never
 * dial: they start from a valid record, edit it, and check either the error text or the
 * configuration built from it. The last one runs a mieru server in the same process behind a
 * loopback acceptor and dials it through the adapter twice, closing the adapter after each round.
 */
#include "adapter/outbound/mieru.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::outbound {
namespace {

// The baseline that passes every check, so that an edited copy fails for its edit alone. The user
// and password must also match the ones the server of the last test is given.
MieruOption Valid() {
  MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.Transport = "TCP";
  o.UserName = "alice";
  o.Password = "secret";
  return o;
}

TEST(MieruOption, ChecksInOrderWithBothPrefixes) {
  // The range cases set Port to 0 first; otherwise the check for both being set would answer
  // before the range is parsed.
  struct Case {
    const char* what;
    std::function<void(MieruOption&)> edit;
    const char* text;  // nullptr: valid
  } cases[] = {
      {"valid", [](MieruOption&) {}, nullptr},
      {"no name", [](MieruOption& o) { o.Name.clear(); }, "name is empty"},
      {"no server", [](MieruOption& o) { o.Server.clear(); }, "server is empty"},
      {"no port", [](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
      {"both", [](MieruOption& o) { o.PortRange = "1000-2000"; }, "port and port-range cannot be set at the same time"},
      {"port high", [](MieruOption& o) { o.Port = 65536; }, "port must be between 1 and 65535"},
      {"range blank", [](MieruOption& o) { o.Port = 0, o.PortRange = "1000 2000"; }, "invalid port-range format"},
      {"range colon", [](MieruOption& o) { o.Port = 0, o.PortRange = "1000:2000"; }, "invalid port-range format"},
      {"range begin", [](MieruOption& o) { o.Port = 0, o.PortRange = "0-20"; }, "begin port must be between 1 and 65535"},
      {"range end", [](MieruOption& o) { o.Port = 0, o.PortRange = "20-70000"; }, "end port must be between 1 and 65535"},
      {"range order", [](MieruOption& o) { o.Port = 0, o.PortRange = "30-20"; },
       "begin port must be less than or equal to end port"},
      {"transport case", [](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP or UDP"},
      {"no user", [](MieruOption& o) { o.UserName.clear(); }, "username is empty"},
      {"no password", [](MieruOption& o) { o.Password.clear(); }, "password is empty"},
      {"level", [](MieruOption& o) { o.Multiplexing = "MULTIPLEXING_MAX"; },
       "invalid multiplexing level: MULTIPLEXING_MAX"},
      {"mode", [](MieruOption& o) { o.HandshakeMode = "HANDSHAKE_FAST"; }, "invalid handshake mode: HANDSHAKE_FAST"},
      {"pattern base64", [](MieruOption& o) { o.TrafficPattern = "%%"; },
       "failed to decode traffic pattern \"%%\": mieru: malformed traffic pattern"},
      {"pattern message", [](MieruOption& o) { o.TrafficPattern = "CA=="; },
       "failed to decode traffic pattern \"CA==\": mieru: malformed traffic pattern"},
      {"pattern value", [](MieruOption& o) { o.TrafficPattern = "IgIIBA=="; },
       "invalid traffic pattern \"IgIIBA==\": mieru: unknown nonce type 4"},
      {"pattern shaped", [](MieruOption& o) { o.TrafficPattern = "IgYIAyoCYWI="; }, nullptr},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, as the assertions below are shared by the whole table.
    SCOPED_TRACE(c.what);
    auto o = Valid();
    c.edit(o);
    auto r = NewMieru(o);
    if (!c.text) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    // NewMieru wraps the error of BuildMieruClientConfig, which wraps that of the validation, so
    // the outer prefix comes first and the check's own text last.
    EXPECT_EQ(r.error().Message(),
              std::string("failed to build mieru client config: failed to validate mieru option: ") + c.text);
  }
}

TEST(MieruOption, ClientConfigurationFromTheRecord) {
  auto o = Valid();
  // Valid() sets a port, and a record with both a port and a range is refused.
  o.Port = 0;
  o.PortRange = "2000-2010";
  o.Transport = "UDP";
  o.Server = "proxy.example";
  o.Multiplexing = "MULTIPLEXING_HIGH";
  o.HandshakeMode = "HANDSHAKE_NO_WAIT";
  auto m = NewMieru(o);
  ASSERT_TRUE(m);
  // The address shows the first port of the range, while the configuration checked below keeps
  // "2000-2010" whole.
  EXPECT_EQ((*m)->Addr(), "proxy.example:2000");
  auto c = BuildMieruClientConfig(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server_domain, "proxy.example");
  EXPECT_TRUE(c->server_ip.empty());
  ASSERT_EQ(c->ports.size(), 1u);
  EXPECT_EQ(c->ports[0].port_range, "2000-2010");
  EXPECT_EQ(c->ports[0].protocol, mieru::TransportProtocol::kUDP);
  EXPECT_EQ(c->multiplexing, mieru::MultiplexingLevel::kHigh);
  EXPECT_EQ(c->handshake, mieru::HandshakeMode::kNoWait);
  EXPECT_TRUE(c->bypass_dialer_dns);
  auto v6 = Valid();
  // An IPv6 literal is given without brackets; the adapter's address adds them to set the port
  // apart.
  v6.Server = "::1";
  auto m6 = NewMieru(v6);
  ASSERT_TRUE(m6);
  EXPECT_EQ((*m6)->Addr(), "[::1]:443");
  EXPECT_TRUE((*m6)->SupportUOT());
}

// Close stops the client; the next dial starts it again.
TEST(MieruAdapter, DialAfterCloseStartsTheClientAgain) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = mieru::Server::New();
    mieru::ServerConfig sc;
    sc.users = {{"alice", "secret"}};
    NIMBRA_CO_ASSERT(srv->Store(sc));
    NIMBRA_CO_ASSERT(srv->Start());
    // Port 0 lets the system pick a free port, which is read back on the next line and put into
    // the option.
    auto acc = std::make_shared<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acc->local_endpoint().port();
    // The lambda takes its pointers as parameters and not as captures: parameters are copied into
    // the coroutine frame, while captures would be gone with the temporary lambda once the full
    // expression ends.
    task::Spawn(
        ex,
        [](std::shared_ptr<asio::ip::tcp::acceptor> acc, std::shared_ptr<mieru::Server> srv) -> Task<void> {
          for (;;) {
            auto [ec, s] = co_await acc->async_accept(use_nothrow);
            if (ec) co_return;
            task::Spawn(acc->get_executor(), srv->ServeTcp(net::NewTcpConn(std::move(s))), "serve");
          }
        }(acc, srv),
        "accept");
    task::Spawn(
        ex,
        [](std::shared_ptr<mieru::Server> srv) -> Task<void> {
          // Stands in for the destination: it sends the success reply and then names the target it
          // was asked for, which lets the client side check what reached the server.
          for (;;) {
            auto a = co_await srv->Accept();
            if (!a) co_return;
            (void)co_await a->conn->Write(mieru::kSuccessReply);
            (void)co_await a->conn->Write(net::AsBytes("target " + a->request.target.String()));
          }
        }(srv),
        "app");
    auto o = Valid();
    o.Port = port;
    auto m = NewMieru(o);
    NIMBRA_CO_ASSERT(m);
    constant::Metadata md;
    md.Host = "example.com";
    md.DstPort = 80;
    // Both rounds use the same adapter. The second succeeds only if the dial starts the client
    // that the first round's Close stopped.
    for (int round = 0; round < 2; ++round) {
      auto c = co_await (*m)->DialContext(task::Context::Background(), md);
      NIMBRA_CO_ASSERT(c);
      // 21 is the length of the expected text: 7 for "target " and 14 for "example.com:80". Seeing
      // the name here shows that it was sent unresolved, and the success reply has been consumed
      // before the caller reads.
      EXPECT_EQ(co_await net::testing::ReadText(**c, 21), "target example.com:80");
      EXPECT_TRUE((*m)->Client().IsRunning());
      (void)(*c)->Close();
      EXPECT_TRUE((*m)->Close());
      EXPECT_FALSE((*m)->Client().IsRunning());
    }
    (void)srv->Stop();
    // Makes the pending accept fail, which ends the accept loop above.
    acc->close();
  });
}

}  // namespace
}  // namespace nimbra::outbound
