// The exit work: closes run phase by phase, a dropped registration runs
// nothing, a close that never returns is left after the limit, and nothing
// registers once the exit began. The registry is the process's, and it runs
// once: all of it is one test.
#include "common/task/exit_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/task/sync.h"

namespace nimbra::task {
namespace {

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
};

// Gives the executor away a few times between its two lines: a close of a
// later phase started meanwhile would show between them.
Task<void> Slow(std::shared_ptr<Log> log, std::string name) {
  log->Add(name + " begins");
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 5; ++i) co_await asio::post(ex, asio::use_awaitable);
  log->Add(name + " ends");
}

Task<void> Never(std::shared_ptr<Event> never) { co_await never->Wait(); }

TEST(ExitWork, PhasesInTurnDroppedSkippedStuckLeft) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread t([&io] { io.run(); });
  auto ex = io.get_executor();
  auto log = std::make_shared<Log>();
  auto never = std::make_shared<Event>();

  auto transport = CloseBeforeExit(ex, [log] { return Slow(log, "transport"); }, ExitPhase::kTransport);
  auto app_a = CloseBeforeExit(ex, [log] { return Slow(log, "app a"); }, ExitPhase::kApplication);
  auto app_b = CloseBeforeExit(ex, [log] { return Slow(log, "app b"); }, ExitPhase::kApplication);
  auto dropped = CloseBeforeExit(ex, [log] { return Slow(log, "dropped"); }, ExitPhase::kApplication);
  auto stuck = CloseBeforeExit(ex, [never] { return Never(never); }, ExitPhase::kTransport);
  dropped.Reset();
  EXPECT_EQ(PendingExitWork(), 4u);

  EXPECT_EQ(RunExitWork(std::chrono::milliseconds(500)), 1u);  // the stuck one
  auto late = CloseBeforeExit(ex, [log] { return Slow(log, "late"); });
  EXPECT_FALSE(late.Registered());
  EXPECT_EQ(RunExitWork(std::chrono::milliseconds(500)), 0u);  // once only

  std::vector<std::string> got;
  {
    std::lock_guard lk(log->mu);
    got = log->lines;
  }
  auto at = [&](const std::string& s) { return std::find(got.begin(), got.end(), s) - got.begin(); };
  ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
  for (const char* app : {"app a ends", "app b ends"}) EXPECT_LT(at(app), at("transport begins")) << app;
  EXPECT_EQ(at("dropped begins"), static_cast<ptrdiff_t>(got.size()));

  never->Set();
  guard.reset();
  io.stop();
  t.join();
}

}  // namespace
}  // namespace nimbra::task
