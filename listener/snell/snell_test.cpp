#include "listener/snell/snell.h"

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "listener/socks/testing.h"
#include "transport/snell/snell.h"

namespace nimbra::snellserver {
namespace {

using namespace std::chrono_literals;

// The engine's tunnel on a failed dial: it waited a moment for the client's
// first bytes, so a read through the deadline wrapper is still pending when
// it closes the connection. Other destinations go straight through.
class DeadDestinationTunnel final : public constant::Tunnel {
 public:
  explicit DeadDestinationTunnel(uint16_t dead) : dead_(dead) {}
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    if (m->DstPort != dead_) co_return co_await direct_.HandleTCPConn(std::move(conn), std::move(m));
    (void)conn->SetReadDeadline(net::Clock::now() + 20ms);
    std::array<std::byte, 16> b;
    (void)co_await conn->Read(b);
    (void)conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    direct_.HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTable& NatTable() override { return direct_.NatTable(); }

 private:
  uint16_t dead_;
  socks::testing::DirectTunnel direct_;
};

const std::vector<std::byte> kPsk = {std::byte{'s'}, std::byte{'3'}, std::byte{'c'}, std::byte{'r'},
                                     std::byte{'e'}, std::byte{'t'}};

// Commands 1 and 5 with the header alone: a dead destination is answered
// with 101 "Remote EOF"; command 5 then carries the next request on the
// same stream, command 1 ends it.
TEST(SnellServer, DeadDestinationGetsRemoteEOFAndReuseKeepsTheStream) {
  socks::testing::Origin origin;
  // A port nothing listens on: bound, read, closed.
  uint16_t dead = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    dead = a.local_endpoint().port();
  }
  DeadDestinationTunnel tunnel(dead);
  Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Psk = "s3cret";
  cfg.UDP = true;
  auto l = New(cfg, tunnel, {});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const auto server = (*l)->AddrList().at(0).ip;
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "command 5" : "command 1");
    task::RunSyncVoid([&]() -> Task<void> {
      auto c = co_await net::DialTcp(server);
      NIMBRA_CO_ASSERT(c.has_value());
      auto s = snell::ClientConn(*c, kPsk, 4);
      NIMBRA_CO_ASSERT(co_await snell::WriteHeaderWithReuse(*s, "127.0.0.1", dead, 4, reuse));
      (void)s->SetReadDeadline(net::Clock::now() + 5s);
      std::array<std::byte, 64> buf;
      auto r = co_await s->Read(buf);
      NIMBRA_CO_ASSERT(!r.has_value());
      EXPECT_TRUE(r.error().Is(snell::ErrServerReported)) << r.error().Message();
      EXPECT_NE(r.error().Message().find("101, message: Remote EOF"), std::string::npos) << r.error().Message();
      if (!reuse) {
        auto more = co_await s->Read(buf);
        EXPECT_FALSE(more.has_value());
        co_return;
      }
      // The request's end, then a second request on the same stream.
      NIMBRA_CO_ASSERT(co_await s->Write({}));
      s->ResetReply();
      NIMBRA_CO_ASSERT(co_await snell::WriteHeaderWithReuse(*s, "127.0.0.1", origin.Port(), 4, true));
      NIMBRA_CO_ASSERT(co_await s->Write(net::AsBytes("GET /again HTTP/1.1\r\nHost: o\r\n\r\n")));
      std::string got;
      while (got.find("/again") == std::string::npos) {
        auto n = co_await s->Read(buf);
        NIMBRA_CO_ASSERT(n.has_value());
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
      (void)s->Close();
    });
  }
  (void)(*l)->Close();
}

}  // namespace
}  // namespace nimbra::snellserver
