// HTTP/3 interop with quic-go 0.29 (testdata/h3peer, built by the test once
// into the build folder): requests with bodies, custom SETTINGS, HTTP
// datagrams and a stream taken over by a frame type of its own, both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/http3/http3.h"
#include "transport/http3/test_util.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::http3::quicgo_test {
namespace {

using namespace quic::testing;

// The peer binary, built when missing or older than its source; empty when
// Go or quic-go is not installed.
std::string Peer() {
  // The lambda runs once per process and its result is kept, an empty one too, so a failed build
  // is not tried again.
  static std::string path = [] {
    std::string src = std::string(NIMBRA_HTTP3_TESTDATA) + "/h3peer/main.go";
    std::string dir = std::string(NIMBRA_HTTP3_BUILD_DIR) + "/quicgo";
    std::string bin = dir + "/h3peer";
    if (!std::filesystem::exists("/usr/bin/go") ||
        !std::filesystem::exists("/usr/share/gocode/src/github.com/lucas-clemente/quic-go/http3"))
      return std::string();
    std::error_code ec;
    if (std::filesystem::exists(bin) &&
        std::filesystem::last_write_time(bin, ec) >= std::filesystem::last_write_time(src, ec))
      return bin;
    // Tests run in parallel processes: each builds in a folder of its own
    // and renames the result into place, which is atomic.
    std::string work = dir + "/build-" + std::to_string(getpid());
    // With modules off, go build finds h3peer by its path under src in a GOPATH folder, so the
    // source is copied into that layout.
    std::filesystem::create_directories(work + "/src/h3peer");
    std::filesystem::copy_file(src, work + "/src/h3peer/main.go", std::filesystem::copy_options::overwrite_existing);
    // The steps are joined with &&, so "built" is echoed only after both the build and the rename
    // succeeded.
    std::string out = peers::Output("cd " + work + " && GO111MODULE=off GOPATH=/usr/share/gocode:" + work +
                                    " GOCACHE=" + dir + "/cache go build -o " + work + "/h3peer h3peer 2>&1 && mv " +
                                    work + "/h3peer " + bin + " && echo built");
    std::filesystem::remove_all(work, ec);
    return out.find("built") != std::string::npos ? bin : std::string();
  }();
  return path;
}

using testing::ReadBody;

// Runs four exchanges over one session, one after the other: the settings, an echoed POST, a
// datagram on a request, and a raw stream.
Task<void> ClientRun(uint16_t port) {
  auto pc = co_await net::testing::UdpLoopback();
  quic::ClientConfig cc;
  cc.tls = ClientTls({"h3"});
  // HTTP datagrams ride on QUIC datagram frames, so both this and h3_datagram below must be on.
  cc.transport.enable_datagrams = true;
  auto c = co_await quic::Dial(task::Context::Background(), pc,
                               net::AddrPort(asio::ip::make_address("127.0.0.1"), port), cc);
  if (!c) ADD_FAILURE() << c.error().Message();
  NIMBRA_CO_ASSERT(c);
  Options opt;
  opt.settings.h3_datagram = true;
  opt.settings.other = {{0x278, 1}};
  auto s = co_await Session::Client(*c, opt);
  NIMBRA_CO_ASSERT(s);
  auto session = *s;

  auto peer = co_await session->PeerSettings();
  NIMBRA_CO_ASSERT(peer);
  EXPECT_EQ(peer->Get(0x276), 7u);
  EXPECT_TRUE(peer->h3_datagram);

  // Larger than the 16384-byte buffer of ReadBody, so the echo takes at least seven reads.
  std::string body(100000, 'q');
  Request post;
  post.method = "POST";
  post.authority = "example.test";
  post.path = "/echo";
  auto st = co_await session->Open(post);
  NIMBRA_CO_ASSERT(st);
  auto w = co_await (*st)->Write(net::AsBytes(body));
  EXPECT_TRUE(w);
  (void)(*st)->CloseWrite();
  // The write side is closed first, so a server that reads the body to its end can answer.
  auto head = co_await (*st)->WaitResponse();
  NIMBRA_CO_ASSERT(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(Find(head->headers, "x-method"), "POST");
  std::string back = co_await ReadBody(**st);
  EXPECT_EQ(back.size(), body.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 100000 bytes.
  EXPECT_TRUE(back == body);

  // HTTP datagrams on an open request: quic-go echoes them by quarter
  // stream ID.
  Request dg;
  dg.authority = "example.test";
  dg.path = "/datagram";
  auto ds = co_await session->Open(dg);
  NIMBRA_CO_ASSERT(ds);
  auto dh = co_await (*ds)->WaitResponse();
  NIMBRA_CO_ASSERT(dh);
  EXPECT_EQ(dh->status, 200);
  EXPECT_TRUE(session->DatagramsEnabled());
  // The datagram names its request by the stream ID divided by four. Client request streams are 0,
  // 4, 8 and so on, so stream 4 is sent as 1.
  auto sent = co_await (*ds)->SendDatagram(net::AsBytes(std::string_view("ping")));
  EXPECT_TRUE(sent);
  auto echoed = co_await (*ds)->ReceiveDatagram();
  NIMBRA_CO_ASSERT(echoed);
  EXPECT_EQ(net::AsText(echoed->Content()), "echo:ping");
  (void)(*ds)->CloseWrite();

  // A stream that opens with frame type 0x401 goes to quic-go's hijacker.
  auto raw = co_await session->Connection().OpenStream();
  NIMBRA_CO_ASSERT(raw);
  Bytes b;
  // The stream was opened on the QUIC connection itself, not through Open, so this varint is the
  // first thing on it. 0x401 is above 63 and takes two bytes, 44 01. The text follows at once,
  // with no frame length.
  AppendVarint(b, 0x401);
  std::string msg = "tcp request";
  b.insert(b.end(), msg.begin(), msg.end());
  (void)co_await (*raw)->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(b.data()), b.size()));
  (void)(*raw)->CloseWrite();
  EXPECT_EQ(co_await ReadBody(**raw), "took:tcp request");
  (void)session->Close();
}

TEST(Http3QuicGo, OurClientAgainstQuicGoServer) {
  std::string peer = Peer();
  if (peer.empty()) GTEST_SKIP() << "Go or quic-go not installed";
  ASSERT_TRUE(TestPki().ok);
  // The port is chosen first because the peer gets it on its command line; WaitUdp then holds the
  // client back until the server is up.
  uint16_t port = peers::FreePort();
  Process server;
  ASSERT_TRUE(server.Start({peer, "server", std::to_string(port), TestPki().Crt("ec"), TestPki().Key("ec")},
                           std::string(NIMBRA_HTTP3_BUILD_DIR) + "/quicgo/server.log"));
  ASSERT_TRUE(server.WaitUdp(port));
  task::RunSyncVoid([port]() { return ClientRun(port); });
}

// Shared by the test thread and the io thread. port stays 0 until the server listens, and listener
// is set before it, so whoever sees a port may use listener.
struct Served {
  std::atomic<uint16_t> port{0};
  std::atomic<bool> client_datagrams{false};
  quic::ListenerPtr listener;
};

// Reads the whole body before answering, and returns the request's method in x-method.
Task<void> Echo(RequestStreamPtr st) {
  std::string body = co_await ReadBody(*st);
  Response r;
  r.headers = {{"x-method", st->GetRequest().method}};
  auto h = co_await st->Respond(r);
  EXPECT_TRUE(h);
  auto w = co_await st->Write(net::AsBytes(body));
  EXPECT_TRUE(w);
}

// The session is held in s until the connection is done, as this coroutine waits for Done at its
// end.
Task<void> ServeOne(quic::ConnectionPtr c, std::shared_ptr<Served> st) {
  Options opt;
  opt.settings.h3_datagram = true;
  opt.settings.other = {{0x279, 3}};
  auto s = co_await Session::Server(c, opt, Echo);
  NIMBRA_CO_ASSERT(s);
  auto peer = co_await (*s)->PeerSettings();
  // quic-go 0.29's round tripper drops its AdditionalSettings; what it
  // does announce is datagram support.
  if (peer) st->client_datagrams = peer->h3_datagram;
  (void)co_await c->Done();
}

// Accepts until Accept fails, which the test brings about by closing the listener. Each connection
// gets a coroutine of its own, so accepting goes on meanwhile.
Task<void> Serve(std::shared_ptr<Served> st) {
  auto pc = co_await net::testing::UdpLoopback();
  quic::ServerConfig sc;
  sc.tls = ServerTls({"h3"});
  sc.transport.enable_datagrams = true;
  auto l = quic::Listen(pc, sc);
  NIMBRA_CO_ASSERT(l);
  st->listener = *l;
  st->port = pc->LocalAddr().ip.port;
  for (;;) {
    auto c = co_await st->listener->Accept();
    if (!c) break;
    task::Spawn(co_await asio::this_coro::executor, ServeOne(*c, st), "h3 conn");
  }
}

TEST(Http3QuicGo, QuicGoClientAgainstOurServer) {
  std::string peer = Peer();
  if (peer.empty()) GTEST_SKIP() << "Go or quic-go not installed";
  ASSERT_TRUE(TestPki().ok);
  asio::io_context io;
  auto st = std::make_shared<Served>();
  task::Spawn(io.get_executor(), Serve(st), "server");
  std::thread t([&] { io.run(); });
  // Waits at most 200 * 10 ms = 2 s for Serve to publish the port.
  for (int i = 0; i < 200 && st->port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(st->port.load(), 0);
  std::string log = std::string(NIMBRA_HTTP3_BUILD_DIR) + "/quicgo/client.log";
  Process client;
  ASSERT_TRUE(client.Start({peer, "client", "https://127.0.0.1:" + std::to_string(st->port.load()), TestPki().root_crt},
                           log));
  EXPECT_EQ(client.Wait(std::chrono::seconds(30)), 0) << peers::ReadFile(log);
  EXPECT_TRUE(st->client_datagrams.load());
  // Closed on the io thread, where Serve uses the listener; the short sleep gives the accept loop
  // time to end before io stops.
  asio::post(io, [st] { (void)st->listener->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  io.stop();
  t.join();
}

}  // namespace
}  // namespace nimbra::http3::quicgo_test
