/*
 * Drives the stop control, the stop signal and the server's run from outside and checks what they
 * leave behind. HandleControlEvent is called directly and WaitForStop runs on a local io_context,
 * while ServeHelper runs on a worker and is watched through ServeRun: its future result, the
 * recorded status reports and the lines of the log file. Ports come from real loopback sockets, so
 * the bind outcomes are the kernel's own. The server tests first wait for a report, a log line or
 * an answer before they send the stop, since the stage the stop meets decides the expected
 * outcome.
 */
#include "helper/src/service/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/task/runtime.h"
#include "common/task/spawn.h"

namespace nimbra::helper {
namespace {

namespace fs = std::filesystem;

// Each case gets a fresh context and a receiver subscribed before the call, because a release
// destroys the sender that Subscribe needs. STOP sends true and then releases; SHUTDOWN and
// PRESHUTDOWN release without sending, so the receiver must still read false although its sender
// is gone.
TEST(Control, Table) {
  struct Case {
    uint32_t control;
    uint32_t result;
    bool sends;     // true goes out on the stop signal
    bool releases;  // the sending side is dropped
  } cases[] = {
      {kControlStop, kNoError, true, true},
      {kControlInterrogate, kNoError, false, false},
      {kControlPause, kErrorCallNotImplemented, false, false},
      {kControlContinue, kErrorCallNotImplemented, false, false},
      {kControlShutdown, kErrorCallNotImplemented, false, true},
      {kControlPreshutdown, kErrorCallNotImplemented, false, true},
      {200, kErrorCallNotImplemented, false, false},
      {0xFFFF, kErrorCallNotImplemented, false, false},
  };
  for (const auto& c : cases) {
    ControlContext ctx;
    ctx.sender.emplace();
    StopReceiver rx = ctx.sender->Subscribe();
    EXPECT_EQ(HandleControlEvent(ctx, c.control), c.result) << c.control;
    EXPECT_EQ(rx.Value(), c.sends) << c.control;
    EXPECT_EQ(!ctx.sender.has_value(), c.releases) << c.control;
  }
}

TEST(StopSignal, WakesEveryReceiverAndClosedStaysPending) {
  std::optional<StopSender> tx(std::in_place);
  StopReceiver a = tx->Subscribe();
  StopReceiver b = a;  // a clone
  std::atomic<int> woken{0};
  asio::io_context io;
  // The receiver is a by-value parameter, so each coroutine frame holds its own copy and does not
  // depend on the loop variable.
  for (auto* rx : {&a, &b})
    asio::co_spawn(io, [](StopReceiver r, std::atomic<int>& n) -> Task<void> {
      co_await WaitForStop(r);
      n++;
    }(*rx, woken), asio::detached);
  // Runs both coroutines up to their wait on this thread; without it the send could come before
  // anyone waits, and the wake-up would go untested.
  io.poll();
  EXPECT_EQ(woken, 0);
  tx->Send(true);
  // Two seconds is a ceiling: run_for returns as soon as both coroutines have finished.
  io.run_for(std::chrono::seconds(2));
  EXPECT_EQ(woken, 2);

  // Dropping the sender while false: the wait never completes.
  std::optional<StopSender> tx2(std::in_place);
  StopReceiver c = tx2->Subscribe();
  bool done = false;
  asio::io_context io2;
  asio::co_spawn(io2, [](StopReceiver r, bool& d) -> Task<void> {
    co_await WaitForStop(r);
    d = true;
  }(c, done), asio::detached);
  // The wait must have begun before the sender goes, so that the drop is what the waiting
  // coroutine sees. The two polls after the reset run any handler the drop may have queued, and
  // any handler that one queues in turn.
  io2.poll();
  tx2.reset();
  io2.poll();
  io2.poll();
  EXPECT_FALSE(done);
  io2.stop();
}

// One server run with what it works on. The server uses the sink, the core and the log of this
// object, so the result must be ready before the object is destroyed.
struct ServeRun {
  RecordingSink sink;
  std::optional<StopSender> tx{std::in_place};
  std::string dir;
  std::shared_ptr<HelperLog> log;
  std::unique_ptr<CoreControl> core;
  std::future<Result<>> result;

  ServeRun() {
    char tmpl[] = "/tmp/helper_frame_XXXXXX";
    dir = ::mkdtemp(tmpl);
    log = std::make_shared<HelperLog>(dir);
    // The 64 letters stand in for a digest and double as a marker: the /ping answer carries them,
    // which is how the grace period test recognises it.
    core = std::make_unique<CoreControl>(CoreSettings{.folder = dir, .expected_sha256 = std::string(64, 'a')},
                                         std::make_shared<LogRing>());
  }
  ~ServeRun() { fs::remove_all(dir); }

  // Runs the server on a worker thread and hands its outcome to the test thread through the
  // future. The promise is shared with the completion handler, so it outlives this call.
  void Start(ServeSettings s) {
    auto p = std::make_shared<std::promise<Result<>>>();
    result = p->get_future();
    asio::co_spawn(task::Workers().Next(), ServeHelper(sink, tx->Subscribe(), *core, *log, s),
                   [p](std::exception_ptr, Result<> r) { p->set_value(std::move(r)); });
  }
  // Reads the log file afresh and cuts each line after its first space, so "X [helper] bind"
  // becomes "[helper] bind". A line without a space stays whole, because npos + 1 wraps to 0.
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    std::ifstream in(log->Path());
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
};

ServeSettings Settings(uint16_t port, int pause_ms) {
  ServeSettings s;
  s.port = port;
  s.bind_pause = std::chrono::milliseconds(pause_ms);
  return s;
}

// A loopback port held by fd: listening, or only bound (as the local end of
// an outgoing connection holds it).
uint16_t HeldPort(int& fd, bool listening = true) {
  // The address keeps port 0, which makes the kernel pick a free port; getsockname then tells
  // which one. The caller owns fd and the port stays taken until it is closed.
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (listening) ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Polls up to 1000 times with 5 ms between, so it gives up after about five seconds and returns
// false.
bool Until(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(ServeHelper, RunningThenStopPending) {
  int fd;
  uint16_t port = HeldPort(fd);
  ::close(fd);  // free again, for the server
  ServeRun run;
  run.Start(Settings(port, 1));
  // The running report shows that the bind is done. A stop sent earlier could end the run with no
  // report at all, as StopWhileRetryingEndsCleanly expects.
  ASSERT_TRUE(Until([&] { return run.sink.Reports().size() == 1; }));
  run.tx->Send(true);
  ASSERT_EQ(run.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.result.get());
  EXPECT_EQ(run.sink.Reports(), (std::vector<ServiceStatus>{RunningStatus(), StopPendingStatus()}));
  EXPECT_TRUE(run.LogLines().empty());
}

// A port held by a socket that does not listen may come free (an outgoing
// connection ends): five attempts. Another program's listener will not:
// the first attempt gives up and says so.
TEST(ServeHelper, BindAttemptsByWhatHoldsThePort) {
  const std::string reserve =
      " (held by a socket that does not listen, such as an outgoing connection: reserve the port with "
      "net.ipv4.ip_local_reserved_ports, see the README)";
  struct Case {
    const char* name;
    bool listening;
    size_t attempts;
  } cases[] = {{"bound only", false, 5}, {"listening", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd;
    uint16_t port = HeldPort(fd, c.listening);
    ServeRun run;
    // fd stays open until the result is in, so the port is held through every attempt; the 1 ms
    // pause keeps five of them short.
    run.Start(Settings(port, 1));
    ASSERT_EQ(run.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = run.result.get();
    ::close(fd);
    ASSERT_FALSE(r);
    std::string where = "127.0.0.1:" + std::to_string(port);
    std::string why = c.listening ? " (another program listens on port " + std::to_string(port) + ")" : reserve;
    EXPECT_EQ(r.error().Message(), "bind helper server " + where + ": Address already in use" + why);
    auto lines = run.LogLines();
    ASSERT_EQ(lines.size(), c.attempts);
    for (size_t i = 0; i < c.attempts; i++)
      EXPECT_EQ(lines[i], "[helper] bind " + where + " failed (attempt " + std::to_string(i + 1) +
                              "/5): Address already in use");
    EXPECT_TRUE(run.sink.Reports().empty());
  }
}

TEST(ServeHelper, StopWhileRetryingEndsCleanly) {
  int fd;
  uint16_t port = HeldPort(fd, false);
  ServeRun run;
  // Four pauses of 500 ms lie between five attempts, about two seconds in all. A stop sent after
  // the first logged failure therefore lands among the retries, and fewer than five log lines show
  // that it cut them short.
  run.Start(Settings(port, 500));
  ASSERT_TRUE(Until([&] { return run.LogLines().size() >= 1; }));
  run.tx->Send(true);
  ASSERT_EQ(run.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::close(fd);
  EXPECT_TRUE(run.result.get());
  EXPECT_TRUE(run.sink.Reports().empty()) << "no running, no stop pending";
  EXPECT_LT(run.LogLines().size(), 5u);
}

// Returns a connected descriptor that the caller closes, or -1 when the connection fails.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; what came.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

TEST(ServeHelper, GracePeriodForARequestHalfSent) {
  struct Case {
    bool half_sent;  // else an idle persistent connection
    bool logs_grace;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    int fd;
    uint16_t port = HeldPort(fd);
    ::close(fd);
    ServeRun run;
    ServeSettings s = Settings(port, 1);
    // The idle case gets a grace period of 60 seconds on purpose: a server that waited it out for
    // an idle connection would overrun the test and log the grace line, while the half-sent case
    // has to sit through its 100 ms.
    s.grace = std::chrono::milliseconds(c.half_sent ? 100 : 60000);
    run.Start(s);
    ASSERT_TRUE(Until([&] { return run.sink.Reports().size() == 1; }));
    int conn = Connect(port);
    ASSERT_GE(conn, 0);
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string ping = "GET /ping HTTP/1.1\r\n" + host + "\r\n";
    ASSERT_EQ(::write(conn, ping.data(), ping.size()), ssize_t(ping.size()));
    if (c.half_sent) {
      // Announces 20 body bytes and sends 6, so the server is left waiting for 14 that never come.
      std::string head = "POST /start HTTP/1.1\r\n" + host + "Content-Length: 20\r\n\r\n{\"arg\"";
      ASSERT_EQ(::write(conn, head.data(), head.size()), ssize_t(head.size()));
    }
    // The ping's answer first, so the stop finds the connection waiting.
    std::string first;
    char buf[4096];
    while (first.find(std::string(64, 'a')) == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      // A closed connection or a read error fails the test here instead of looping forever.
      ASSERT_GT(n, 0);
      first.append(buf, size_t(n));
    }
    run.tx->Send(true);
    std::string got = first + Drain(conn);  // the server closes it: at once when idle, after the grace period if not
    ::close(conn);
    ASSERT_EQ(run.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(run.result.get());
    EXPECT_NE(got.find(std::string(64, 'a')), std::string::npos) << "the ping before was answered";
    // The search starts at offset 5 to pass over the first answer's own status line at offset 0;
    // any later match would be a second answer.
    EXPECT_EQ(got.find("HTTP/1.1", 5), std::string::npos) << "one answer only: the half-sent start gets none";
    auto lines = run.LogLines();
    if (c.logs_grace) {
      EXPECT_EQ(lines, (std::vector<std::string>{"[helper] connections still open after the grace period, closing them"}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace nimbra::helper
