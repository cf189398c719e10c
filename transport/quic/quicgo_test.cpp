// Interop with quic-go 0.29: a small peer program (testdata/quicpeer) built
// by the test once into the build folder. Streams, datagrams, Retry and
// 0-RTT on a resumed connection, both directions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::quic::quicgo_test {
namespace {

using namespace testing;

// Our client and server both offer this name, and the peer program has to use the same one for a
// handshake to agree on it.
const std::string kAlpn = "nimbra-test";

// The peer binary, built when missing or older than its source; empty when
// Go or quic-go is not installed.
std::string Peer() {
  // A function-local static, so the build runs on the first call and later tests reuse the path.
  static std::string path = BuildGoPeer(std::string(NIMBRA_QUIC_TESTDATA) + "/quicpeer",
                                        std::string(NIMBRA_QUIC_BUILD_DIR) + "/quicgo", "quicpeer");
  return path;
}

// The same bytes on each call, from a generator that relies on 32-bit wraparound. Unlike a
// constant fill, it lets a lost, repeated or reordered chunk show up in the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 4242;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    // Takes the higher bits, as the low bits of such a generator repeat after very few steps.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Both parameters are by value: the coroutine runs detached from its caller, so its frame must own
// the stream and the data. CloseWrite ends the stream, without which a ReadAll at the far end
// would keep waiting.
Task<void> WriteAndFinish(StreamPtr s, std::string data) {
  auto w = co_await s->Write(net::AsBytes(data));
  EXPECT_TRUE(w);
  (void)s->CloseWrite();
}

TEST(QuicGoInterop, OurClientAgainstQuicGoServer) {
  std::string peer = Peer();
  if (peer.empty()) GTEST_SKIP() << "Go or quic-go not installed";
  ASSERT_TRUE(TestPki().ok);
  // The second pass makes the server demand a Retry, so the client has to start again with the
  // token before the same exchange runs.
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "with Retry" : "plain");
    uint16_t port = peers::FreePort();
    Process server;
    std::vector<std::string> argv = {peer, "-mode", "server", "-addr", "127.0.0.1:" + std::to_string(port), "-cert",
                                     TestPki().Crt("ec"), "-key", TestPki().Key("ec")};
    if (retry) argv.push_back("-retry");
    ASSERT_TRUE(server.Start(argv, std::string(NIMBRA_QUIC_BUILD_DIR) + "/quicgo/server.log"));
    // The client must not dial before the other process has its socket open.
    ASSERT_TRUE(server.WaitUdp(port));
    task::RunSyncVoid([port]() -> Task<void> {
      auto pc = co_await net::testing::UdpLoopback();
      ClientConfig cc;
      cc.tls = ClientTls({kAlpn});
      cc.transport.enable_datagrams = true;
      // At about 1400 bytes a packet, 1 MiB takes some 749 packets, so a threshold of 64 is
      // crossed several times during the transfer.
      cc.transport.key_update_packets = 64;  // quic-go checks our updates
      auto c = co_await Dial(task::Context::Background(), pc, net::AddrPort(asio::ip::make_address("127.0.0.1"), port), cc);
      if (!c) ADD_FAILURE() << c.error().Message();
      // The gtest ASSERT macros contain a plain return, which a coroutine may not have, hence the
      // separate macro here.
      NIMBRA_CO_ASSERT(c);
      auto conn = *c;
      EXPECT_EQ(conn->Alpn(), kAlpn);
      auto s = co_await conn->OpenStream();
      NIMBRA_CO_ASSERT(s);
      std::string data = Pattern(1 << 20);
      // Writing runs beside reading. The peer echoes, so sending the full 1 MiB before reading any
      // of it could fill the flow control windows both ways and stall.
      task::Spawn(co_await asio::this_coro::executor, WriteAndFinish(*s, data), "writer");
      std::string back = co_await ReadAll(*s);
      EXPECT_EQ(back.size(), data.size());
      // Compared as a bool, so a mismatch does not print a megabyte of data.
      EXPECT_TRUE(back == data);
      auto d = co_await conn->SendDatagram(net::AsBytes(std::string_view("datagram from nimbra")));
      EXPECT_TRUE(d);
      auto echoed = co_await conn->ReceiveDatagram();
      NIMBRA_CO_ASSERT(echoed);
      EXPECT_EQ(net::AsText(echoed->Content()), "datagram from nimbra");
      auto u = co_await conn->AcceptUniStream();
      NIMBRA_CO_ASSERT(u);
      EXPECT_EQ(co_await ReadAll(*u), "uni from quic-go");
      (void)conn->CloseWithError(0, "");
    });
  }
}

// Shared between the server coroutine on the io thread and the test thread. Port and early are
// atomic because both threads touch them; a port of 0 means the server is not listening yet.
struct Served {
  std::atomic<uint16_t> port{0};
  std::atomic<int> early{0};  // connections that took 0-RTT
  ListenerPtr listener;
};

// Echoes until a read fails, which includes the end of the peer's data, then ends its own side so
// the peer's read can finish.
Task<void> EchoStream(StreamPtr s) {
  std::vector<std::byte> buf(16384);
  while (true) {
    auto r = co_await s->Read(buf);
    if (!r) break;
    // Only the *r bytes just read are sent back, not the whole buffer.
    auto w = co_await s->Write(std::span(buf.data(), *r));
    if (!w) break;
  }
  (void)s->CloseWrite();
}

Task<void> EchoDatagrams(ConnectionPtr c) {
  while (true) {
    auto d = co_await c->ReceiveDatagram();
    if (!d) break;
    (void)co_await c->SendDatagram(d->Content());
  }
}

// Datagrams, the greeting stream and the accepted streams run as coroutines of their own, so a
// slow stream does not hold up accepting the next. The loop ends when AcceptStream fails.
Task<void> ServeConnection(ConnectionPtr c) {
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, EchoDatagrams(c), "datagrams");
  auto u = co_await c->OpenUniStream();
  if (u) task::Spawn(ex, WriteAndFinish(*u, "uni from nimbra"), "uni");
  while (true) {
    auto s = co_await c->AcceptStream();
    if (!s) break;
    task::Spawn(ex, EchoStream(*s), "echo");
  }
}

Task<void> ServeEcho(std::shared_ptr<Served> st) {
  auto pc = co_await net::testing::UdpLoopback();
  ServerConfig sc;
  sc.tls = ServerTls({kAlpn});
  sc.transport.enable_datagrams = true;
  // Needed by the 0-RTT test; the plain client test runs with it on as well.
  sc.allow_early_data = true;
  auto l = Listen(pc, sc);
  NIMBRA_CO_ASSERT(l);
  // Set before the port, because a nonzero port tells the test thread that the server is ready and
  // the listener may be closed later.
  st->listener = *l;
  st->port = pc->LocalAddr().ip.port;
  while (true) {
    // Fails once the listener is closed, which is how this loop ends.
    auto c = co_await st->listener->Accept();
    if (!c) break;
    if ((*c)->UsedEarlyData()) ++st->early;
    task::Spawn(co_await asio::this_coro::executor, ServeConnection(*c), "conn");
  }
}

TEST(QuicGoInterop, QuicGoClientAgainstOurServer) {
  std::string peer = Peer();
  if (peer.empty()) GTEST_SKIP() << "Go or quic-go not installed";
  ASSERT_TRUE(TestPki().ok);
  asio::io_context io;
  auto st = std::make_shared<Served>();
  task::Spawn(io.get_executor(), ServeEcho(st), "server");
  std::thread t([&] { io.run(); });
  // Polls for up to 200 times 10 ms, or 2 seconds.
  for (int i = 0; i < 200 && st->port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(st->port.load(), 0);
  std::string log = std::string(NIMBRA_QUIC_BUILD_DIR) + "/quicgo/client.log";
  Process client;
  ASSERT_TRUE(client.Start({peer, "-mode", "client", "-addr", "127.0.0.1:" + std::to_string(st->port.load()), "-ca",
                            TestPki().root_crt},
                           log));
  // The peer does its own checks and reports through its exit code; its log is printed if the code
  // is not 0.
  EXPECT_EQ(client.Wait(std::chrono::seconds(30)), 0) << peers::ReadFile(log);
  // Posted so that Close runs on the io thread, where the listener is used.
  asio::post(io, [st] { (void)st->listener->Close(); });
  // Leaves the loop time to run the close before stop ends it. The join must follow, as destroying
  // a joinable std::thread terminates the process.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  io.stop();
  t.join();
}

// quic-go resumes our server's ticket and sends its stream as 0-RTT on
// its second connection (it checks Used0RTT itself).
TEST(QuicGoInterop, QuicGoClientResumesWithZeroRttOnOurServer) {
  std::string peer = Peer();
  if (peer.empty()) GTEST_SKIP() << "Go or quic-go not installed";
  ASSERT_TRUE(TestPki().ok);
  asio::io_context io;
  auto st = std::make_shared<Served>();
  task::Spawn(io.get_executor(), ServeEcho(st), "server");
  std::thread t([&] { io.run(); });
  for (int i = 0; i < 200 && st->port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(st->port.load(), 0);
  std::string log = std::string(NIMBRA_QUIC_BUILD_DIR) + "/quicgo/client0rtt.log";
  Process client;
  ASSERT_TRUE(client.Start({peer, "-mode", "client", "-zerortt", "-addr", "127.0.0.1:" + std::to_string(st->port.load()),
                            "-ca", TestPki().root_crt},
                           log));
  EXPECT_EQ(client.Wait(std::chrono::seconds(30)), 0) << peers::ReadFile(log);
  asio::post(io, [st] { (void)st->listener->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  io.stop();
  t.join();
  // Exactly one: the first connection has no ticket yet, so only the second can carry early data.
  EXPECT_EQ(st->early.load(), 1);
}

// Our client resumes quic-go's ticket: the second connection's stream goes
// as 0-RTT and quic-go reports it accepted.
TEST(QuicGoInterop, OurClientResumesWithZeroRttOnQuicGoServer) {
  std::string peer = Peer();
  if (peer.empty()) GTEST_SKIP() << "Go or quic-go not installed";
  ASSERT_TRUE(TestPki().ok);
  uint16_t port = peers::FreePort();
  std::string log = std::string(NIMBRA_QUIC_BUILD_DIR) + "/quicgo/server0rtt.log";
  Process server;
  ASSERT_TRUE(server.Start({peer, "-mode", "server", "-early", "-addr", "127.0.0.1:" + std::to_string(port), "-cert",
                            TestPki().Crt("ec"), "-key", TestPki().Key("ec")},
                           log));
  ASSERT_TRUE(server.WaitUdp(port));
  auto tls = ClientTls({kAlpn});
  task::RunSyncVoid([&]() -> Task<void> {
    // Run 0 makes a full handshake and earns the ticket, run 1 spends it.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      auto pc = co_await net::testing::UdpLoopback();
      ClientConfig cc;
      // A copy of the config per run. The copies must lead to the same session cache, or run 1
      // would not find the ticket stored in run 0.
      cc.tls = std::make_shared<tls::Config>(*tls);
      cc.transport.enable_datagrams = true;
      cc.early_data = true;
      auto c = co_await Dial(task::Context::Background(), pc, net::AddrPort(asio::ip::make_address("127.0.0.1"), port), cc);
      NIMBRA_CO_ASSERT(c);
      auto s = co_await (*c)->OpenStream();
      NIMBRA_CO_ASSERT(s);
      std::string data = Pattern(3000);
      // The stream is written before HandshakeComplete is awaited, which is what lets run 1 send
      // it as early data.
      task::Spawn(co_await asio::this_coro::executor, WriteAndFinish(*s, data), "write");
      EXPECT_EQ(co_await ReadAll(*s), data);
      // Awaited before the checks below, because whether the session resumed and the early data
      // was accepted is settled only by the handshake.
      auto done = co_await (*c)->HandshakeComplete();
      EXPECT_TRUE(done);
      EXPECT_EQ((*c)->TlsState().DidResume, run == 1);
      EXPECT_EQ((*c)->UsedEarlyData(), run == 1);
      // quic-go sends its ticket once it has handled the end of its own
      // handshake (the second connection's too): only then may we close,
      // or it ends before it gets to report how the handshake went.
      for (int i = 0; i < 100 && !cc.tls->ClientSessionCache->Size(); ++i)
        co_await net::testing::Sleep(std::chrono::milliseconds(10));
      (void)(*c)->CloseWithError(0, "");
    }
  });
  // quic-go answers the 0-RTT stream before its handshake completes, so
  // its report may come after our connection is done.
  std::string out;
  // Rereads the server's log for up to 250 times 20 ms, or 5 seconds, and stops as soon as the
  // line appears.
  for (int i = 0; i < 250 && out.find("0-RTT accepted") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = peers::ReadFile(log);
  }
  EXPECT_NE(out.find("0-RTT accepted"), std::string::npos) << out;
}

}  // namespace
}  // namespace nimbra::quic::quicgo_test
