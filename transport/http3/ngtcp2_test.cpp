// HTTP/3 interop with ngtcp2's examples (nghttp3 0.8, a second independent
// stack): our client fetches files from gtlsserver, gtlsclient downloads
// from our server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/http3/http3.h"
#include "transport/http3/test_util.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::http3::ngtcp2_test {
namespace {

using namespace quic::testing;

const char* kServer = "/usr/sbin/gtlsserver";
const char* kClient = "/usr/bin/gtlsclient";

// A linear congruential step with a fixed seed, so equal sizes give equal bytes and a failure
// reproduces. Unsigned 32-bit wraparound is part of the recurrence, and the top byte is used
// because the low bits of such a generator repeat quickly.
std::string Blob(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 11;
  for (auto& c : s) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

using testing::ReadBody;

// Requests run one after another on a single session. The map is taken by value so that it lives
// in the coroutine frame, which keeps the loop's references into it valid across each co_await.
Task<void> Fetch(uint16_t port, std::map<std::string, std::string> files) {
  auto pc = co_await net::testing::UdpLoopback();
  quic::ClientConfig cc;
  cc.tls = ClientTls({"h3"});
  auto c = co_await quic::Dial(task::Context::Background(), pc,
                               net::AddrPort(asio::ip::make_address("127.0.0.1"), port), cc);
  NIMBRA_CO_ASSERT(c);
  Options co;
  auto s = co_await Session::Client(*c, co);
  NIMBRA_CO_ASSERT(s);
  for (auto& [name, data] : files) {
    Request req;
    req.authority = "example.test";
    req.path = name;
    req.body = false;
    auto st = co_await (*s)->Open(req);
    NIMBRA_CO_ASSERT(st);
    auto head = co_await (*st)->WaitResponse();
    NIMBRA_CO_ASSERT(head);
    EXPECT_EQ(head->status, 200) << name;
    std::string body = co_await ReadBody(**st);
    EXPECT_EQ(body.size(), data.size()) << name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of body; the size
    // check above gives the readable hint.
    EXPECT_TRUE(body == data) << name;
  }
  // A missing file: nghttp3's 404 head parses too.
  Request missing;
  missing.authority = "example.test";
  missing.path = "/nothing-here";
  missing.body = false;
  auto st = co_await (*s)->Open(missing);
  NIMBRA_CO_ASSERT(st);
  auto head = co_await (*st)->WaitResponse();
  NIMBRA_CO_ASSERT(head);
  EXPECT_EQ(head->status, 404);
  (void)(*s)->Close();
}

TEST(Http3Ngtcp2, OurClientAgainstGtlsserver) {
  if (!peers::Exists(kServer)) GTEST_SKIP() << "ngtcp2-server not installed";
  ASSERT_TRUE(TestPki().ok);
  peers::ScratchDir scratch("htdocs");
  const std::string& htdocs = scratch.path;
  std::map<std::string, std::string> files = {{"/small", "hello over h3"}, {"/big", Blob(3 << 20)}};
  // Names begin with a slash, so plain concatenation gives the path on disk. Each temporary stream
  // closes at the end of its statement, so the contents are flushed before the server starts.
  for (auto& [name, data] : files) std::ofstream(htdocs + name, std::ios::binary) << data;
  uint16_t port = peers::FreePort();
  Process server;
  ASSERT_TRUE(server.Start({kServer, "-q", "-d", htdocs, "127.0.0.1", std::to_string(port), TestPki().Key("ec"),
                            TestPki().Crt("ec")},
                           htdocs + "/server.log"));
  ASSERT_TRUE(server.WaitUdp(port));
  task::RunSyncVoid([port, files]() { return Fetch(port, files); });
}

// Shared by the test thread and the thread that runs the io_context. The body is filled before
// that thread starts, the two atomics are polled across threads, and the listener is used only on
// the io thread.
struct Served {
  std::string body;
  std::atomic<uint16_t> port{0};
  std::atomic<int> served{0};
  quic::ListenerPtr listener;
};

// Holding the shared_ptr by value keeps the body alive while the write is suspended.
Task<void> ServeFile(std::shared_ptr<Served> st, RequestStreamPtr rs) {
  EXPECT_EQ(rs->GetRequest().method, "GET");
  EXPECT_EQ(rs->GetRequest().path, "/file");
  Response r;
  r.headers = {{"content-length", std::to_string(st->body.size())}};
  auto h = co_await rs->Respond(r);
  EXPECT_TRUE(h);
  auto w = co_await rs->Write(net::AsBytes(st->body));
  EXPECT_TRUE(w);
  ++st->served;
}

Task<void> Serve(std::shared_ptr<Served> st) {
  auto pc = co_await net::testing::UdpLoopback();
  quic::ServerConfig sc;
  sc.tls = ServerTls({"h3"});
  auto l = quic::Listen(pc, sc);
  NIMBRA_CO_ASSERT(l);
  // Stored before the port, so a non-zero port seen by the test means the listener is already set.
  st->listener = *l;
  st->port = pc->LocalAddr().ip.port;
  for (;;) {
    auto c = co_await st->listener->Accept();
    if (!c) break;
    // Named first: g++ 12 destroys a closure made inside a co_await twice.
    auto on_request = [st](RequestStreamPtr rs) { return ServeFile(st, std::move(rs)); };
    Options so;
    auto s = co_await Session::Server(*c, so, on_request);
    EXPECT_TRUE(s);
  }
}

TEST(Http3Ngtcp2, GtlsclientAgainstOurServer) {
  if (!peers::Exists(kClient)) GTEST_SKIP() << "ngtcp2-client not installed";
  ASSERT_TRUE(TestPki().ok);
  asio::io_context io;
  auto st = std::make_shared<Served>();
  st->body = Blob(2 << 20);
  // Spawned before the thread starts, because io_context::run returns at once when it has no work.
  task::Spawn(io.get_executor(), Serve(st), "server");
  std::thread t([&] { io.run(); });
  // Polls for up to 200 x 10 ms, about two seconds; port 0 means not listening yet.
  for (int i = 0; i < 200 && st->port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(st->port.load(), 0);
  peers::ScratchDir scratch("download");
  const std::string& dir = scratch.path;
  Process client;
  ASSERT_TRUE(client.Start({kClient, "-q", "--exit-on-all-streams-close", "--timeout=10s", "--download=" + dir,
                            "127.0.0.1", std::to_string(st->port.load()), "https://example.test/file"},
                           dir + ".log"));
  // The 30 s wait outlasts the 10 s timeout handed to the client, and the client's log is attached
  // if the exit code is not 0.
  EXPECT_EQ(client.Wait(std::chrono::seconds(30)), 0) << peers::ReadFile(dir + ".log");
  std::string got = peers::ReadFile(dir + "/file");
  EXPECT_EQ(got.size(), st->body.size());
  EXPECT_TRUE(got == st->body);
  EXPECT_EQ(st->served.load(), 1);
  // Posted so that the listener is closed on the io thread. The short sleep gives that handler
  // time to run before stop() abandons queued work, and the join must come before io, which the
  // thread uses by reference, is destroyed.
  asio::post(io, [st] { (void)st->listener->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  io.stop();
  t.join();
}

}  // namespace
}  // namespace nimbra::http3::ngtcp2_test
