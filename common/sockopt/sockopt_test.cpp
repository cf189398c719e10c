/*
 * Checks address reuse with real loopback UDP sockets and with a stub connection that has no
 * descriptor. The first test binds two sockets to one port, with and without reuse on the first;
 * the second checks both outcomes of a negative descriptor.
 */
#include "common/sockopt/sockopt.h"

#include <gtest/gtest.h>

#include "common/net/packet/packet.h"
#include "common/net/tcp.h"
#include "common/task/spawn.h"

namespace nimbra::sockopt {
namespace {

const net::IP kLoopback = asio::ip::make_address("127.0.0.1");

// Binds a second socket, itself asking for reuse, to the first one's port.
boost::system::error_code BindSecond(const Executor& ex, const net::AddrPort& at) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  EXPECT_TRUE(ReuseControl(s.native_handle()).has_value());
  s.bind(at.Udp(), ec);
  return ec;
}

TEST(Sockopt, ReuseLetsASecondSocketBindThePort) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The round without reuse is the control: it shows that the port really conflicts unless both
    // sockets carry the option.
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(reuse ? "with reuse" : "without");
      // Port 0 lets the kernel pick a free port, and LocalAddr then tells the second bind which
      // one it was.
      auto first = co_await net::ListenUdp(net::AddrPort(kLoopback, 0));
      // Through the enhanced wrapper, which still offers the descriptor.
      auto pc = packet::NewEnhancePacketConn(*first);
      if (reuse) {
        EXPECT_TRUE(UDPReuseaddr(*pc).has_value());
      }
      auto ec = BindSecond(ex, pc->LocalAddr().ip);
      EXPECT_EQ(!ec, reuse) << ec.message();
      if (!reuse) {
        EXPECT_EQ(ec, asio::error::address_in_use);
      }
      (void)pc->Close();
    }
  });
}

// A packet connection without a kernel descriptor.
class NoSocket final : public net::PacketConn {
 public:
  // NativeHandle is not overridden here, so UDPReuseaddr gets the base class's answer.
  Executor GetExecutor() const override { return {}; }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes) override { co_return Fail(ErrNotSupported); }
  Task<Result<size_t>> WriteTo(net::ConstBytes, const net::AddrPort&) override { co_return Fail(ErrNotSupported); }
  Result<> Close() override { return Ok(); }
  net::Addr LocalAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }
};

TEST(Sockopt, ConnectionWithoutDescriptorIsLeftAlone) {
  NoSocket pc;
  EXPECT_TRUE(UDPReuseaddr(pc).has_value());
  // Given directly, -1 fails with EBADF before any system call.
  auto bad = RawConnReuseaddr(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Errno(), EBADF);
}

}  // namespace
}  // namespace nimbra::sockopt
