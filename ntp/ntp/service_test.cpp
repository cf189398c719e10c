/*
 * Exercises the NTP service end to end against a loopback server, along with the time stamp
 * conversions, the duration format and the unprivileged clock write. Responder answers on its own
 * thread with a clock shifted by an adjustable skew, and NtpTest collects the service's log lines
 * through the log hook. The tests with a service share the process-wide offset and hook, so they
 * wait for an effect by polling, then stop the service and in most cases wait for its loop to end.
 * Polling is bounded, so a missing effect fails the test instead of hanging it.
 */
#include "ntp/ntp/service.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "ntp/clock.h"
#include "ntp/ntp/systime.h"

namespace nimbra::ntp {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

// Without CAP_SYS_TIME the write is an error, not a crash. Runs first, in a
// child that drops to an unprivileged user (no other threads exist yet).
TEST(SystemClock, WriteWithoutPrivilegeIsAnError) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(100);
    auto r = SetSystemTime(std::chrono::system_clock::now());
    // The exit code carries the child's outcome to the parent: 0 for a write that succeeded, 1 for
    // the expected EPERM, 2 for another error, and 100 above when the user could not be changed.
    _exit(r ? 0 : (r.error().Errno() == EPERM ? 1 : 2));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(Sntp, TimeStampsAndDurations) {
  auto t = std::chrono::system_clock::now();
  auto back = FromNtpTime(ToNtpTime(t));
  // Both conversions round down, so the round trip may lose a little and exact equality cannot be
  // asked for.
  EXPECT_LT(std::chrono::abs(back - t), 1us);
  // Seconds with the top bit clear are read as era 1 (2036 onwards).
  auto era1 = FromNtpTime(uint64_t{1} << 32);
  // The seconds field is 1, which era 1 turns into 4294967297; less the 2208988800 seconds between
  // 1900 and 1970 that is 2085978497.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(era1.time_since_epoch()).count(),
            4294967296LL + 1 - 2208988800LL);
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  // The cases cover both sides of each unit change, the zero minutes and seconds after an hour,
  // the sign, and trimmed zeros: 1999870us has the fraction 999870000, printed as .99987.
  const Case cases[] = {{0ns, "0s"},        {2s, "2s"},          {1500ms, "1.5s"},    {350ms, "350ms"},
                        {1500us, "1.5ms"},  {42ns, "42ns"},      {2500ns, "2.5µs"},   {90s, "1m30s"},
                        {1h, "1h0m0s"},     {3723s, "1h2m3s"},   {-2s, "-2s"},        {1999870us, "1.99987s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// A loopback SNTP server: answers with its clock shifted by `skew`, with a
// kiss-of-death, or not at all.
class Responder {
 public:
  enum Mode { kAnswer, kKiss, kSilent };
  std::atomic<int64_t> skew_ns{0};
  std::atomic<int> mode{kAnswer};
  std::atomic<int> requests{0};

  Responder() : sock_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The coroutine is queued before the thread starts; with no work pending, run() would return
    // at once.
    asio::co_spawn(io_, Serve(), asio::detached);
    th_ = std::thread([this] { io_.run(); });
  }
  ~Responder() {
    asio::post(io_, [this] { sock_.close(); });
    // stop() makes run() return even with a receive pending, and the join has to come before the
    // socket and the io_context are destroyed, since the thread uses both.
    io_.stop();
    th_.join();
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }

 private:
  Task<void> Serve() {
    std::array<uint8_t, 512> buf{};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, use_nothrow);
      if (ec == asio::error::operation_aborted || !sock_.is_open()) co_return;
      if (ec || n < 48) continue;
      // Counted before the mode is looked at, so a test can see that a request arrived even when
      // it gets no answer.
      ++requests;
      if (mode == kSilent) continue;
      std::array<uint8_t, 48> out{};
      // Leap 0, version 4 and mode 4 (server). The next byte is the stratum, where 0 marks a
      // kiss-of-death whose code sits at byte 12.
      out[0] = 0 << 6 | 4 << 3 | 4;
      out[1] = mode == kKiss ? 0 : 2;
      if (mode == kKiss) std::memcpy(out.data() + 12, "RATE", 4);
      std::memcpy(out.data() + 24, buf.data() + 40, 8);  // originate = client's transmit
      auto now = std::chrono::system_clock::now() + std::chrono::nanoseconds(skew_ns.load());
      uint64_t ts = ToNtpTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
      // Receive and transmit time get the same value, in big-endian order, so the client computes
      // the skew plus half the difference between the two path delays.
      for (int i = 0; i < 8; ++i) out[32 + i] = out[40 + i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
      co_await sock_.async_send_to(asio::buffer(out), from, use_nothrow);
    }
  }

  asio::io_context io_;
  udp::socket sock_;
  std::thread th_;
};

// Captures the service's log lines.
class NtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogHook([this](LogLevel l, std::string_view t) {
      // Lines come from the thread that runs the loop as well as from the test's own, hence the
      // lock here and in Count.
      std::lock_guard lock(mu_);
      lines_.emplace_back(l, std::string(t));
    });
  }
  void TearDown() override { SetLogHook(nullptr); }

  // An empty prefix matches every line of the level.
  int Count(LogLevel l, std::string_view prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [lv, t] : lines_) n += lv == l && t.starts_with(prefix);
    return n;
  }
  template <typename F>
  static bool Eventually(F f, std::chrono::milliseconds limit = 5000ms) {
    for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < limit;) {
      if (f()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last check after the limit catches a condition that became true during the final sleep.
    return f();
  }
  // Waits (bounded) for the service's loop to end.
  static bool Finished(const std::shared_ptr<Service>& s) {
    return Eventually([&] { return s->Finished(); });
  }
  ServiceOptions Options(const Responder& r) {
    ServiceOptions o;
    o.host = "127.0.0.1";
    o.port = r.Port();
    // Long enough that only the first update happens within a test, which lets the tests expect
    // exactly one log line.
    o.period = 1h;
    return o;
  }
  static bool Near(std::chrono::nanoseconds d, std::chrono::nanoseconds want) {
    // Wide enough for scheduling delays, yet far below the skews of 2 s and more that the tests
    // tell apart from 0.
    return std::chrono::abs(d - want) < 400ms;
  }

  std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

TEST_F(NtpTest, MeasuredOffsetCorrectsNowAndEndsWithTheService) {
  Responder r;
  r.skew_ns = std::chrono::nanoseconds(2s).count();
  auto s = Service::New(Options(r));
  s->Start(task::Workers().Next());
  ASSERT_TRUE(Eventually([] { return Offset() != 0ns; }));
  EXPECT_TRUE(Near(Offset(), 2s));
  EXPECT_TRUE(Near(Now() - std::chrono::system_clock::now(), 2s));
  // Update logs the direction before it stores the offset, so the line is already there once the
  // offset is seen.
  EXPECT_EQ(Count(LogLevel::kInfo, "System clock is behind NTP time by "), 1);
  EXPECT_EQ(Count(LogLevel::kInfo, "NTP service start, sync system time is false"), 1);
  s->Stop();
  ASSERT_TRUE(Finished(s));
  // Needs no polling, because the loop resets the offset before it reports its end.
  EXPECT_EQ(Offset(), 0ns);

  r.skew_ns = -std::chrono::nanoseconds(3s).count();
  auto s2 = Service::New(Options(r));
  s2->Start(task::Workers().Next());
  ASSERT_TRUE(Eventually([] { return Offset() != 0ns; }));
  EXPECT_TRUE(Near(Offset(), -3s));
  EXPECT_EQ(Count(LogLevel::kInfo, "System clock is ahead of NTP time by "), 1);
  s2->Stop();
  ASSERT_TRUE(Finished(s2));
}

TEST_F(NtpTest, FailedUpdateKeepsThePreviousOffset) {
  Responder r;
  r.skew_ns = std::chrono::nanoseconds(2s).count();
  auto o = Options(r);
  o.period = 20ms;
  auto s = Service::New(o);
  s->Start(task::Workers().Next());
  ASSERT_TRUE(Eventually([] { return Offset() != 0ns; }));
  r.mode = Responder::kKiss;
  // Each warning stands for three refused attempts, so two of them prove that a whole update
  // failed after the mode changed.
  ASSERT_TRUE(Eventually([&] { return Count(LogLevel::kWarning, "Sync time failed: sntp: kiss of death") >= 2; }));
  EXPECT_TRUE(Near(Offset(), 2s));
  s->Stop();
  ASSERT_TRUE(Finished(s));
}

TEST_F(NtpTest, StopDuringAnAttemptEndsQuietly) {
  Responder r;
  r.mode = Responder::kSilent;
  auto o = Options(r);
  o.exchange_timeout = 30s;  // only the stop can end the exchange in time
  auto s = Service::New(o);
  s->Start(task::Workers().Next());
  // The request has arrived, so the stop finds the client with its exchange still open.
  ASSERT_TRUE(Eventually([&] { return r.requests >= 1; }));
  s->Stop();
  ASSERT_TRUE(Finished(s));
  EXPECT_EQ(Count(LogLevel::kWarning, ""), 0);
  EXPECT_EQ(Count(LogLevel::kInfo, "NTP service stop"), 1);
}

// A stopped service whose loop ends after its successor measured must not
// reset (or overwrite) the successor's offset.
TEST_F(NtpTest, StoppedServiceLeavesItsSuccessorsOffset) {
  Responder r;
  r.skew_ns = std::chrono::nanoseconds(5s).count();
  // The dialer captures copies of both events, and the test relies on copies sharing one state.
  task::Event release, dialing;
  auto old_opts = Options(r);
  // A dial that ends only when the test says so, whatever the context does.
  old_opts.dialer = [release, dialing](task::Context, std::string, uint16_t) mutable -> Task<Result<UdpAssociation>> {
    dialing.Set();
    co_await release.Wait();
    co_return Failf("dial: too late");
  };
  auto old_service = Service::New(old_opts);
  old_service->Start(task::Workers().Next());
  // Waits until the old loop is inside its dial. That dial ignores the stop, so the loop is still
  // pending when the successor claims the offset.
  ASSERT_TRUE(Eventually([&] { return dialing.IsSet(); }));
  old_service->Stop();

  auto next = Service::New(Options(r));
  next->Start(task::Workers().Next());
  ASSERT_TRUE(Eventually([] { return Offset() != 0ns; }));
  // The old loop now ends and tries to release with its outdated owner number, which must leave
  // the 5 s in place.
  release.Set();
  ASSERT_TRUE(Finished(old_service));
  EXPECT_TRUE(Near(Offset(), 5s));
  next->Stop();
  ASSERT_TRUE(Finished(next));
  EXPECT_EQ(Offset(), 0ns);
}

TEST_F(NtpTest, FailedClockWriteIsLoggedOnceAndTurnsWritingOff) {
  Responder r;
  r.skew_ns = std::chrono::nanoseconds(2s).count();
  std::atomic<int> writes{0};
  auto o = Options(r);
  o.period = 20ms;
  o.sync_system_time = true;
  o.write_clock = [&writes](SysTime) -> Result<> {
    ++writes;
    return Fail(Error::FromErrno(EPERM, "clock_settime"));
  };
  auto s = Service::New(o);
  s->Start(task::Workers().Next());
  // Updates run one after another with one request each, so a fourth request means that three
  // updates are complete, the first with the failed write and two more without any.
  ASSERT_TRUE(Eventually([&] { return r.requests >= 4; }));
  s->Stop();
  ASSERT_TRUE(Finished(s));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(Count(LogLevel::kError, "Write time to system: clock_settime"), 1);
  EXPECT_FALSE(s->SyncSystemTime());
  EXPECT_GE(Count(LogLevel::kInfo, "System clock is behind NTP time by"), 3);  // still measured
}

TEST_F(NtpTest, SuccessfulClockWriteClearsTheOffset) {
  Responder r;
  r.skew_ns = std::chrono::nanoseconds(2s).count();
  std::atomic<int> writes{0};
  auto o = Options(r);
  o.sync_system_time = true;
  o.write_clock = [&writes](SysTime) -> Result<> {
    ++writes;
    return Ok();
  };
  auto s = Service::New(o);
  s->Start(task::Workers().Next());
  // Waits for the log line and not for the offset, which goes from 0 to 2 s and back to 0 too
  // quickly to poll. The line is written after the reset.
  ASSERT_TRUE(Eventually([&] { return Count(LogLevel::kInfo, "Sync system time success: ") == 1; }));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(Offset(), 0ns);
  s->Stop();
  ASSERT_TRUE(Finished(s));
}

TEST_F(NtpTest, ReCreateStartsReplacesAndStops) {
  Responder r;
  r.skew_ns = std::chrono::nanoseconds(2s).count();
  auto server = "127.0.0.1:" + std::to_string(r.Port());
  ReCreateNTPService(server, 1, "", false);
  ASSERT_TRUE(Eventually([] { return Offset() != 0ns; }));
  EXPECT_TRUE(Near(Offset(), 2s));
  // A named proxy without a tunnel behind it fails each dial.
  ReCreateNTPService(server, 1, "nope", false);
  ASSERT_TRUE(Eventually([&] { return Count(LogLevel::kWarning, "Sync time failed: proxyName[nope] not found") == 1; }));
  // The new service's claim set the offset to 0, and with failing dials nothing has replaced it.
  EXPECT_EQ(Offset(), 0ns);
  ReCreateNTPService(server, 1, "", false);
  ASSERT_TRUE(Eventually([] { return Offset() != 0ns; }));
  ReCreateNTPService("", 0, "", false);
  // ReCreateNTPService only signals the stop and hands out no service to wait on, so the reset at
  // the loop's end is awaited through the offset itself.
  EXPECT_TRUE(Eventually([] { return Offset() == 0ns; }));
  EXPECT_TRUE(Near(Now() - std::chrono::system_clock::now(), 0s));
  ReCreateNTPService("no-port", 1, "", false);
  EXPECT_EQ(Count(LogLevel::kError, "NTP server address no-port"), 1);
}

}  // namespace
}  // namespace nimbra::ntp
