/*
 * Runs the process lookup against sockets this test process opens itself, so the expected path and
 * user id are known. It needs a Linux system with a readable /proc and the kernel's socket
 * diagnostics. The mode test covers only text conversion and the missing package lookup.
 */
#include "component/process/process.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>

#include "common/task/spawn.h"

namespace nimbra::process {
namespace {

net::IP IP(const char* s) { return asio::ip::make_address(s); }

std::string SelfExe() {
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink writes no terminating zero, so the length has to come from its return value.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(Process, FindsTheOwnerOfOwnSockets) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {IP("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acc.local_endpoint());
  // The accepted end is kept in a variable so that the connection stays established during the
  // lookups.
  auto server = acc.accept();
  // The lookup goes by the socket's own port, so the client's local port is used and not the one
  // it connected to.
  auto port = client.local_endpoint().port();

  auto tcp = FindProcessName("tcp", IP("127.0.0.1"), port);
  ASSERT_TRUE(tcp.has_value()) << tcp.error().Message();
  EXPECT_EQ(tcp->path, SelfExe());
  EXPECT_EQ(tcp->uid, ::getuid());
  // A listening socket is not an established connection.
  asio::ip::tcp::acceptor idle(io, {IP("127.0.0.1"), 0});
  auto listening = FindProcessName("tcp", IP("127.0.0.1"), idle.local_endpoint().port());
  ASSERT_FALSE(listening.has_value());
  EXPECT_EQ(listening.error().Message(), "process not found");
  // Same port but another address: TCP needs both to match.
  EXPECT_EQ(FindProcessName("tcp", IP("127.0.0.2"), port).error().Message(), "process not found");

  // A UDP socket on the wildcard address matches any source address.
  asio::ip::udp::socket udp(io, {asio::ip::address_v4::any(), 0});
  auto uport = udp.local_endpoint().port();
  auto any = FindProcessName("udp", IP("192.0.2.7"), uport);
  ASSERT_TRUE(any.has_value()) << any.error().Message();
  EXPECT_EQ(any->path, SelfExe());
  auto none = FindProcessName("udp", std::nullopt, uport);
  EXPECT_TRUE(none.has_value());

  EXPECT_EQ(FindProcessName("all", IP("127.0.0.1"), port).error().Message(), "invalid network");

  // The same through the blocking worker.
  auto owner = task::RunSync<Result<Owner>>([port]() -> Task<Result<Owner>> {
    co_return co_await FindProcessNameAsync("tcp", IP("127.0.0.1"), port);
  });
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->path, SelfExe());
}

TEST(Process, DualStackSocketOfAnIPv4Peer) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {IP("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v6());
  // An IPv6-only socket could not connect to the mapped address used next.
  client.set_option(asio::ip::v6_only(false));
  client.connect({IP("::ffff:127.0.0.1"), acc.local_endpoint().port()});
  auto server = acc.accept();
  auto r = FindProcessName("tcp", IP("127.0.0.1"), client.local_endpoint().port());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->path, SelfExe());
}

TEST(Process, Mode) {
  FindProcessMode m;
  EXPECT_EQ(m.String(), "strict");
  EXPECT_TRUE(m.Set("AlWaYs").has_value());
  EXPECT_EQ(m.Value(), FindProcessMode::Always);
  auto bad = m.Set("never");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid find process mode");
  // The rejected text left the earlier mode in place.
  EXPECT_EQ(m.Value(), FindProcessMode::Always);
  EXPECT_EQ(FindProcessMode(7).String(), "strict");
  EXPECT_EQ(FindProcessMode(2).MarshalText(), "off");
  EXPECT_EQ(FindPackageName({}).error().Message(), "not support on this platform");
}

}  // namespace
}  // namespace nimbra::process
