// Interop with an independent stack: ngtcp2's example client and server
// (GnuTLS). They speak HTTP/3, so the streams carry a hand-made request and
// response.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::quic::interop_test {
namespace {

using namespace testing;

// Runs the peer program as a child process on loopback and compares what arrives with what was
// served, in both directions, with and without 0-RTT. Where our side is the client, the exchange
// is one coroutine driven by RunSyncVoid. Where it is the server, ServeH3 runs on an io_context
// thread of its own, and the test thread follows it through the atomics of a shared ServeState: it
// waits for a non-zero port before starting the peer, and reads the counters after joining that
// thread. A test skips itself when its program is not installed.
const char* kServer = "/usr/sbin/gtlsserver";
const char* kClient = "/usr/bin/gtlsclient";

// Repeatable filler, so that a mismatch shows up the same way on each run. The state wraps modulo
// 2^32, and the top byte is used because the low bits of such a generator repeat quickly (the
// lowest just alternates). First byte: 7 * 1664525 + 1013904223 = 1025555898, shifted right by 24
// gives 61.
std::string Blob(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 7;
  for (auto& c : s) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Our client fetches files of several sizes from gtlsserver.
TEST(QuicInterop, OurClientAgainstNgtcp2Server) {
  if (!peers::Exists(kServer)) GTEST_SKIP() << "ngtcp2-server not installed";
  ASSERT_TRUE(TestPki().ok);
  peers::ScratchDir scratch("quic_htdocs");
  const std::string& htdocs = scratch.path;
  // The names keep their leading slash because each serves both as a suffix to the directory and
  // as the request path. The map is sorted, so the 2 MiB "/big" is fetched before "/small".
  std::map<std::string, std::string> files = {{"/small", "hello over h3"}, {"/big", Blob(2 << 20)}};
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the server starts.
  for (auto& [name, data] : files) std::ofstream(htdocs + name, std::ios::binary) << data;
  uint16_t port = peers::FreePort();
  Process server;
  ASSERT_TRUE(server.Start({kServer, "-q", "-d", htdocs, "127.0.0.1", std::to_string(port), TestPki().Key("ec"),
                            TestPki().Crt("ec")},
                           htdocs + ".log"));
  ASSERT_TRUE(server.WaitUdp(port));
  task::RunSyncVoid([&]() -> Task<void> {
    auto pc = co_await net::testing::UdpLoopback();
    ClientConfig cc;
    cc.tls = ClientTls({"h3"});
    // Our own key updates, checked by ngtcp2 (KEY_UPDATE_ERROR otherwise).
    cc.transport.key_update_packets = 16;
    auto c = co_await Dial(task::Context::Background(), pc, net::AddrPort(asio::ip::make_address("127.0.0.1"), port), cc);
    // gtest's own ASSERT macros contain a plain return, which a coroutine may not have.
    NIMBRA_CO_ASSERT(c);
    EXPECT_EQ((*c)->Alpn(), "h3");
    // HTTP/3 wants a control stream from each endpoint and treats its closing as a connection
    // error, so this one is never given a CloseWrite.
    auto ctrl = co_await (*c)->OpenUniStream();
    NIMBRA_CO_ASSERT(ctrl);
    auto cw = co_await (*ctrl)->Write(net::AsBytes(ControlStream()));
    EXPECT_TRUE(cw);
    // One connection carries all the requests, each on a new stream, and a response is read to its
    // end before the next request goes out.
    for (auto& [name, data] : files) {
      auto s = co_await (*c)->OpenStream();
      NIMBRA_CO_ASSERT(s);
      auto w = co_await (*s)->Write(net::AsBytes(Get("example.test", name)));
      EXPECT_TRUE(w);
      (void)(*s)->CloseWrite();
      std::string raw = co_await ReadAll(*s);
      std::string body;
      bool headers = false;
      EXPECT_TRUE(DataOf(raw, body, headers));
      EXPECT_TRUE(headers) << name;
      EXPECT_EQ(body.size(), data.size()) << name;
      // Compared as a bool, so a failure does not print megabytes of binary; the size check above
      // gives the readable hint.
      EXPECT_TRUE(body == data) << name;
    }
    // A client's handshake is confirmed by a frame the server sends after completion, so this is
    // checked once the transfers are over.
    EXPECT_TRUE((*c)->HandshakeConfirmed());
    (void)(*c)->CloseWithError(0x100, "");  // H3_NO_ERROR
  });
}

struct ServeState {
  std::string body;
  // Zero means not listening yet.
  std::atomic<uint16_t> port{0};
  std::atomic<int> served{0};
  std::atomic<int> resumed{0}, early{0};  // connections that resumed, that took 0-RTT
  ListenerPtr listener;
};

// An HTTP/3 server by hand on our listener: each connection gets a control
// stream, and its first request the body.
Task<void> ServeH3(std::shared_ptr<ServeState> st) {
  auto pc = co_await net::testing::UdpLoopback();
  ServerConfig sc;
  sc.tls = ServerTls({"h3"});
  sc.allow_early_data = true;
  auto l = Listen(pc, sc);
  NIMBRA_CO_ASSERT(l);
  st->listener = *l;
  // Stored after the listener: a test thread that sees a non-zero port may then rely on the
  // listener being set.
  st->port = pc->LocalAddr().ip.port;
  while (true) {
    auto c = co_await st->listener->Accept();
    // Closing the listener makes Accept fail, which is how a test ends this loop.
    if (!c) break;
    auto conn = *c;
    if (conn->TlsState().DidResume) ++st->resumed;
    if (conn->UsedEarlyData()) ++st->early;
    auto ctrl = co_await conn->OpenUniStream();
    if (ctrl) (void)co_await (*ctrl)->Write(net::AsBytes(ControlStream()));
    auto s = co_await conn->AcceptStream();
    // A connection that brings no request is left out of served.
    if (!s) continue;
    std::string req = co_await ReadAll(*s);
    std::string none;
    bool headers = false;
    EXPECT_TRUE(DataOf(req, none, headers));
    EXPECT_TRUE(headers);
    auto w = co_await (*s)->Write(net::AsBytes(Response200(st->body)));
    EXPECT_TRUE(w);
    (void)(*s)->CloseWrite();
    ++st->served;
  }
}

// gtlsclient fetches from our server; with --key-update it also moves the
// 1-RTT keys to the next phase during the transfer.
TEST(QuicInterop, Ngtcp2ClientAgainstOurServer) {
  if (!peers::Exists(kClient)) GTEST_SKIP() << "ngtcp2-client not installed";
  ASSERT_TRUE(TestPki().ok);
  const std::string body = Blob(1 << 20);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {{"plain", {}},
               {"key update", {"--key-update=10ms"}},
               {"migration", {"--change-local-addr=1ms"}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    auto st = std::make_shared<ServeState>();
    st->body = body;
    task::Spawn(io.get_executor(), ServeH3(st), "server");
    std::thread t([&] { io.run(); });
    // Waits at most 200 * 10 ms = 2 s.
    for (int i = 0; i < 200 && st->port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(st->port.load(), 0);
    std::string tag = tc.name;
    // "key update" becomes "key_update", which keeps the space out of the directory name.
    std::replace(tag.begin(), tag.end(), ' ', '_');
    peers::ScratchDir scratch("quic_dl_" + tag);
    const std::string& dir = scratch.path;
    std::vector<std::string> argv = {kClient, "-q", "--exit-on-all-streams-close", "--timeout=10s",
                                     "--download=" + dir};
    argv.insert(argv.end(), tc.extra.begin(), tc.extra.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(st->port.load()), "https://example.test/file"});
    Process client;
    ASSERT_TRUE(client.Start(argv, dir + ".log"));
    // Longer than the client's own 10 s timeout, so a stalled client can give up by itself and
    // leave its exit code and log.
    int rc = client.Wait(std::chrono::seconds(30));
    EXPECT_EQ(rc, 0) << peers::ReadFile(dir + ".log");
    std::string got = peers::ReadFile(dir + "/file");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    // Posted so that the close runs on the thread that uses the listener; the short sleep then
    // lets the accept loop finish before the context is stopped.
    asio::post(io, [st] { (void)st->listener->Close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    t.join();
    EXPECT_EQ(st->served.load(), 1);
  }
}

// 0-RTT with ngtcp2 both ways. gtlsclient keeps the session and the
// transport parameters in files and sends its request as 0-RTT on the
// second run; our client resumes gtlsserver's ticket and sends its control
// stream and request before the handshake is done.
TEST(QuicInterop, Ngtcp2ClientResumesWithZeroRttOnOurServer) {
  if (!peers::Exists(kClient)) GTEST_SKIP() << "ngtcp2-client not installed";
  ASSERT_TRUE(TestPki().ok);
  asio::io_context io;
  auto st = std::make_shared<ServeState>();
  st->body = "resumed body";
  task::Spawn(io.get_executor(), ServeH3(st), "server");
  std::thread t([&] { io.run(); });
  for (int i = 0; i < 200 && st->port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(st->port.load(), 0);
  peers::ScratchDir scratch("quic_0rtt_ngtcp2");
  const std::string& dir = scratch.path;
  // Both runs talk to the same listener with the same arguments: the first leaves the session and
  // parameter files, the second finds them.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::string> argv = {kClient, "-q", "--exit-on-all-streams-close", "--timeout=10s",
                                     "--download=" + dir, "--session-file=" + dir + "/session",
                                     "--tp-file=" + dir + "/tp", "127.0.0.1", std::to_string(st->port.load()),
                                     "https://example.test/file"};
    Process client;
    ASSERT_TRUE(client.Start(argv, dir + ".log"));
    EXPECT_EQ(client.Wait(std::chrono::seconds(30)), 0) << peers::ReadFile(dir + ".log");
    EXPECT_EQ(peers::ReadFile(dir + "/file"), "resumed body");
    // Otherwise a second run that downloaded nothing could pass on the first run's file.
    std::filesystem::remove(dir + "/file");
  }
  asio::post(io, [st] { (void)st->listener->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  io.stop();
  t.join();
  EXPECT_EQ(st->served.load(), 2);
  // Two requests but one resumption, since the first run has no session to offer.
  EXPECT_EQ(st->resumed.load(), 1);
  EXPECT_EQ(st->early.load(), 1);
}

TEST(QuicInterop, OurClientResumesWithZeroRttOnNgtcp2Server) {
  if (!peers::Exists(kServer)) GTEST_SKIP() << "ngtcp2-server not installed";
  ASSERT_TRUE(TestPki().ok);
  peers::ScratchDir scratch("quic_0rtt_htdocs");
  const std::string& htdocs = scratch.path;
  std::ofstream(htdocs + "/small", std::ios::binary) << "early answer";
  uint16_t port = peers::FreePort();
  Process server;
  ASSERT_TRUE(server.Start({kServer, "-q", "-d", htdocs, "127.0.0.1", std::to_string(port), TestPki().Key("ec"),
                            TestPki().Crt("ec")},
                           htdocs + ".log"));
  ASSERT_TRUE(server.WaitUdp(port));
  auto tls = ClientTls({"h3"});
  task::RunSyncVoid([&]() -> Task<void> {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      auto pc = co_await net::testing::UdpLoopback();
      ClientConfig cc;
      // A copy for each run, but the session cache is held by pointer and so is shared with the
      // original: the ticket stored in run 0 is there for run 1.
      cc.tls = std::make_shared<tls::Config>(*tls);
      cc.early_data = true;
      auto c = co_await Dial(task::Context::Background(), pc, net::AddrPort(asio::ip::make_address("127.0.0.1"), port), cc);
      NIMBRA_CO_ASSERT(c);
      auto ctrl = co_await (*c)->OpenUniStream();
      NIMBRA_CO_ASSERT(ctrl);
      (void)co_await (*ctrl)->Write(net::AsBytes(ControlStream()));
      auto s = co_await (*c)->OpenStream();
      NIMBRA_CO_ASSERT(s);
      (void)co_await (*s)->Write(net::AsBytes(Get("example.test", "/small")));
      (void)(*s)->CloseWrite();
      std::string raw = co_await ReadAll(*s);
      std::string body;
      bool headers = false;
      EXPECT_TRUE(DataOf(raw, body, headers));
      EXPECT_EQ(body, "early answer");
      // Whether the server accepted the early data is settled only by the handshake, so the two
      // checks below must come after it.
      auto done = co_await (*c)->HandshakeComplete();
      EXPECT_TRUE(done);
      EXPECT_EQ((*c)->TlsState().DidResume, run == 1);
      EXPECT_EQ((*c)->UsedEarlyData(), run == 1);
      // The ticket comes after the handshake: wait for it before leaving.
      for (int i = 0; i < 100 && run == 0 && !cc.tls->ClientSessionCache->Size(); ++i)
        co_await net::testing::Sleep(std::chrono::milliseconds(10));
      (void)(*c)->CloseWithError(0x100, "");
    }
  });
}

}  // namespace
}  // namespace nimbra::quic::interop_test
