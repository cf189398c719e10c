/*
 * Registers sockets from the test helpers with a loopback detector, checks metadata as an inbound
 * would build it, and checks again after closing. Registration returns a wrapper whose Close
 * removes the entry, so the tests close that wrapper and not the socket underneath. Addresses are
 * read from the live sockets, so the cases follow whatever ports were assigned.
 */
#include "component/loopback/detector.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "constant/plain_conn.h"
#include "constant/wrapper.h"

namespace nimbra::loopback {
namespace {

// A kernel UDP socket as a routing-core packet connection.
class PlainPacketConn final : public constant::PacketConn {
 public:
  // I/O, deadlines and Close go straight to the shared socket. The routing parts are stubs, and
  // both chain getters return the one list that nothing here fills.
  explicit PlainPacketConn(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  Executor GetExecutor() const override { return pc_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(net::ConstBytes b, const net::AddrPort& to) override { return pc_->WriteTo(b, to); }
  Result<> Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  Task<Result<>> ResolveUDP(task::Context, constant::Metadata&) override { co_return Ok(); }

 private:
  net::PacketConnPtr pc_;
  constant::Chain chain_;
};

// Leaves InIP and DstIP unset, so CheckConn falls back to its scan by source alone unless a case
// fills one of them in.
constant::Metadata From(const net::AddrPort& src) {
  constant::Metadata m;
  m.SrcIP = src.addr;
  m.SrcPort = src.port;
  m.Host = "example.test";
  m.DstPort = 443;
  return m;
}

TEST(Loopback, RefusesTheEnginesOwnTcpConnectionUntilItCloses) {
  task::RunSyncVoid([]() -> Task<void> {
    Detector d;
    auto [a, b] = co_await net::testing::TcpPair();
    auto conn = d.NewConn(constant::NewPlainConn(a, "example.test:443"));
    auto local = conn->LocalAddr().ip;
    auto peer = conn->RemoteAddr().ip;
    // Its port differs from the peer's, so a key built from it cannot match the recorded remote
    // end.
    auto other = net::AddrPort(asio::ip::make_address("127.0.0.1"), uint16_t(peer.port + 1));
    // The optional addresses decide which lookup CheckConn makes: in is tried whenever it is set,
    // while dst counts only for an intercepting type or when in is absent. The default, SOCKS5, is
    // not intercepting.
    auto with = [&](net::AddrPort src, std::optional<net::AddrPort> in, std::optional<net::AddrPort> dst,
                    constant::Type type = constant::Type::SOCKS5) {
      auto m = From(src);
      m.Type = type;
      if (in) m.InIP = in->addr, m.InPort = in->port;
      if (dst) m.DstIP = dst->addr, m.DstPort = dst->port;
      return m;
    };
    auto mapped = net::AddrPort(asio::ip::make_address_v6(asio::ip::v4_mapped, local.addr.to_v4()), local.port);
    struct Case {
      const char* name;
      constant::Metadata m;
      bool refused;
    } cases[] = {
        {"came back into the listener it dialled", with(local, peer, other), true},
        {"came back through an intercepting inbound", with(local, other, peer, constant::Type::TUN), true},
        {"only the destination known", with(local, std::nullopt, peer), true},
        {"the IPv4-mapped form of the same source", with(mapped, peer, std::nullopt), true},
        {"only the source known", with(local, std::nullopt, std::nullopt), true},
        // Linux gives a client on this host the same ephemeral port towards another peer.
        {"a client sharing our source port", with(local, other, other), false},
        {"... and asking for our peer", with(local, other, peer), false},
        {"another source port", with(net::AddrPort(local.addr, uint16_t(local.port + 1)), peer, peer), false},
    };
    // The case asking for our peer passes although dst equals the recorded remote end, because
    // SOCKS5 with in set leaves dst out of the lookup. The same addresses under TUN are refused.
    for (const auto& c : cases) {
      auto r = d.CheckConn(c.m);
      EXPECT_EQ(!r.has_value(), c.refused) << c.name;
      if (!r) {
        EXPECT_EQ(r.error().Message(), "reject loopback connection to: " + c.m.RemoteAddress()) << c.name;
        EXPECT_TRUE(r.error().Is(ErrReject));
      }
    }
    (void)conn->Close();
    // Close ran the callback that deletes the entry, so both the exact lookup and the scan by
    // source find nothing.
    EXPECT_TRUE(d.CheckConn(with(local, peer, peer)).has_value());
    EXPECT_TRUE(d.CheckConn(From(local)).has_value());
  });
}

TEST(Loopback, RefusesPacketsFromOwnPortsOnLocalAddresses) {
  task::RunSyncVoid([]() -> Task<void> {
    Detector d;
    auto udp = co_await net::testing::UdpLoopback();
    auto pc = d.NewPacketConn(std::make_shared<PlainPacketConn>(udp));
    auto port = pc->LocalAddr().ip.port;
    auto m = From(net::AddrPort(asio::ip::make_address("127.0.0.1"), port));
    // Packet sockets are recorded by port alone; the refusal needs that port together with a
    // loopback or local source address.
    EXPECT_FALSE(d.CheckPacketConn(m).has_value());
    // The same port from an address that is not the host's own passes.
    EXPECT_TRUE(d.CheckPacketConn(From(net::AddrPort(asio::ip::make_address("192.0.2.9"), port))).has_value());
    (void)pc->Close();
    EXPECT_TRUE(d.CheckPacketConn(m).has_value());
    // An absent detector passes everything.
    EXPECT_TRUE(CheckPacketConn(nullptr, m).has_value());
  });
}

}  // namespace
}  // namespace nimbra::loopback
