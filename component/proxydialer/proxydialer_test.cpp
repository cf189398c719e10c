/*
 * Checks the error messages of dials that fail before any proxy is reached. Two stub tunnels drive
 * the by-name dialer into its two lookup failures, and a null adapter is enough for the network
 * check. The coroutine body runs to its end inside RunSyncVoid.
 */
#include "component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "component/proxydialer/testing.h"

namespace nimbra::proxydialer {
namespace {

using testing::NoNat;


// A routing tunnel without a proxy table.
class PlainTunnel : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { return nat_; }

 private:
  NoNat nat_;
};

// Has the right tunnel type but an empty table, so lookups get past the cast and fail on the name.
class TableTunnel final : public Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { return nat_; }
  ProxyTablePtr Proxies() const override { return std::make_shared<ProxyTable>(); }

 private:
  NoNat nat_;
};

TEST(ProxyDialer, ByNameFailures) {
  task::RunSyncVoid([]() -> Task<void> {
    auto missing = NewByName("hk-01", std::make_shared<TableTunnel>());
    auto r = co_await missing->DialContext(task::Context::Background(), "tcp", "example.test:443");
    EXPECT_EQ(r.error().Message(), "proxyName[hk-01] not found");
    auto invalid = NewByName("hk-01", std::make_shared<PlainTunnel>());
    auto p = co_await invalid->ListenPacket(task::Context::Background(), "udp", "", {});
    // Only the prefix is compared, since the type name after the "*" depends on demangling.
    EXPECT_TRUE(p.error().Message().starts_with("tunnel is invalid, must be proxydialer.Tunnel, but got: *"))
        << p.error().Message();
    // A null proxy works here because ListenPacket refuses "tcp" before it uses the adapter.
    auto direct = New(nullptr, false);
    auto tcp = co_await direct->ListenPacket(task::Context::Background(), "tcp", "", {});
    EXPECT_EQ(tcp.error().Message(), "proxyDialer only support udp network, but got: tcp");
  });
}

}  // namespace
}  // namespace nimbra::proxydialer
