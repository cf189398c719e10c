// Our TUIC version 5 client against a TUIC server written in the test from
// the published protocol on quic-go (testdata/tuicserver), built once into
// the build folder: the server checks our token with its own TLS stack's
// exported keying material; TCP CONNECT, UDP in datagrams (pieces both
// ways) and on unidirectional streams; a wrong password refused.
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/quic/testing_peer.h"
#include "transport/tuic/testing_tuic.h"
#include "transport/tuic/tuic.h"

namespace nimbra::tuic::quicgo_tuic_test {
namespace {

using namespace quic::testing;

// Given to the server on its command line and to the client as its UUID; both must use the same
// text.
const char* kUser = "3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

// The static local runs the build once per process. An empty path means that the server could not
// be built, and the test then skips.
std::string GoServer() {
  static std::string path = BuildGoPeer(std::string(NIMBRA_TUIC_TESTDATA) + "/tuicserver",
                                        std::string(NIMBRA_TUIC_BUILD_DIR) + "/tuicgo", "tuicserver");
  return path;
}

// Sends back what it reads until either direction fails, then closes only the write side, so the
// peer can still read the last echoed bytes before it sees the end.
Task<void> Echo(net::ConnPtr c) {
  std::array<std::byte, 16384> buf{};
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
  (void)c->CloseWrite();
}

// Runs until the acceptor is closed, which makes the pending accept return an error. Sharing
// ownership keeps the acceptor alive while this task waits on it, and each connection gets its own
// task so that one echo does not hold up the next accept.
Task<void> EchoTcp(std::shared_ptr<asio::ip::tcp::acceptor> a) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(use_nothrow);
    if (ec) co_return;
    task::Spawn(a->get_executor(), Echo(net::NewTcpConn(std::move(s))), "echo");
  }
}

// Ends when the socket is closed and the wait fails. Write errors are ignored, as a lost echo
// shows up in the test itself.
Task<void> EchoUdp(net::PacketConnPtr pc) {
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (!d) co_return;
    (void)co_await pc->WriteTo(d->buffer.Content(), d->from);
  }
}

ClientOption V5(std::string password, UdpRelayMode mode) {
  ClientOption o;
  o.version = kVersion5;
  o.uuid = *utils::ParseUUID(kUser);
  o.password = std::move(password);
  o.udp_relay_mode = mode;
  return o;
}

// The port is stored in the lambda object, not in the coroutine's frame, so the DialFunc must
// outlive every dial it starts.
DialFunc DialGo(uint16_t port) {
  return [port](task::Context ctx) -> Task<Result<quic::ConnectionPtr>> {
    auto pc = co_await net::testing::UdpLoopback();
    quic::ClientConfig cc;
    cc.tls = ClientTls({"h3"});
    // Needed for the relay mode that carries UDP in QUIC datagrams.
    cc.transport.enable_datagrams = true;
    co_return co_await quic::Dial(ctx, pc, net::AddrPort(asio::ip::make_address("127.0.0.1"), port), cc);
  };
}

TEST(TuicQuicGo, Version5AgainstAServerOfTheTest) {
  std::string peer = GoServer();
  if (peer.empty()) GTEST_SKIP() << "Go or quic-go not installed";
  ASSERT_TRUE(TestPki().ok);
  // The server binds a port of the kernel's choice and names it once it
  // serves: no port to race for, no wait by time.
  std::string log = std::string(NIMBRA_TUIC_BUILD_DIR) + "/tuicgo/server-" + std::to_string(::getpid()) + ".log";
  Process server;
  ASSERT_TRUE(server.Start({peer, "-addr", "127.0.0.1:0", "-cert", TestPki().Crt("ec"), "-key", TestPki().Key("ec"),
                            "-user", std::string(kUser) + ":pa55"},
                           log));
  auto bound = server.WaitLine(log, "listening 127.0.0.1:");
  ASSERT_TRUE(bound) << peers::ReadFile(log);
  // What WaitLine returns is the text after the prefix, which is the port number.
  uint16_t port = static_cast<uint16_t>(std::stoi(*bound));
  task::RunSyncVoid([port]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = std::make_shared<asio::ip::tcp::acceptor>(
        ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    task::Spawn(ex, EchoTcp(acc), "tcp echo");
    auto upc = co_await net::testing::UdpLoopback();
    task::Spawn(ex, EchoUdp(upc), "udp echo");
    auto tcp_to = socks5::AddrFromStdAddrPort(net::AddrPort(asio::ip::make_address("127.0.0.1"), acc->local_endpoint().port()));
    auto udp_to = upc->LocalAddr().ip;

    // A new pool for each mode means a new connection and a new authentication.
    for (auto mode : {UdpRelayMode::kOverDatagrams, UdpRelayMode::kOverStreams}) {
      SCOPED_TRACE(mode == UdpRelayMode::kOverDatagrams ? "native" : "quic");
      PoolClient pool(V5("pa55", mode), DialGo(port));
      auto c = co_await pool.DialContext(task::Context::Background(), tcp_to);
      NIMBRA_CO_ASSERT(c);
      // 200 KiB is 12.5 times the echo's 16 KiB buffer, so the data comes back in at least 13
      // writes and has to be put together in order.
      std::string big(200 * 1024, 'g');
      (void)co_await (*c)->Write(net::AsBytes(big));
      EXPECT_EQ(co_await net::testing::ReadText(**c, big.size()), big);

      auto pc = co_await pool.ListenPacket(task::Context::Background());
      NIMBRA_CO_ASSERT(pc);
      // 100 bytes fit in one datagram; 2,500 do not, so in datagram mode they must be split and
      // joined in both directions.
      std::vector<size_t> sizes = {100, 2500};
      co_await testing::UdpEchoes(**pc, udp_to, sizes);
      (void)(*pc)->Close();
      (void)(*c)->Close();
      pool.Close();
    }

    PoolClient wrong(V5("guess", UdpRelayMode::kOverDatagrams), DialGo(port));
    auto c = co_await wrong.DialContext(task::Context::Background(), tcp_to);
    // Dialing succeeds even with the wrong password, because the client does not wait for the
    // server's verdict. The refusal only appears as the error of the first read.
    NIMBRA_CO_ASSERT(c);
    (void)co_await (*c)->Write(net::AsBytes("x"));
    std::array<std::byte, 16> buf{};
    auto r = co_await (*c)->Read(buf);
    NIMBRA_CO_ASSERT(!r);
    EXPECT_NE(r.error().Message().find("AuthenticationFailed"), std::string::npos) << r.error().Message();
    wrong.Close();
    // Closing the acceptor and the UDP socket ends the two echo loops, which would otherwise wait
    // forever.
    acc->close();
    (void)upc->Close();
  });
  // The server's own log must show both outcomes, which proves that it really checked the tokens
  // and did not just let clients in.
  std::string out = peers::ReadFile(log);
  EXPECT_NE(out.find("auth ok"), std::string::npos) << out;
  EXPECT_NE(out.find("auth failed"), std::string::npos) << out;
}

}  // namespace
}  // namespace nimbra::tuic::quicgo_tuic_test
