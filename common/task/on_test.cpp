#include "common/task/on.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/task/runtime.h"

namespace nimbra::task {
namespace {

struct OnSeen {
  std::thread::id job, caller_before, caller_after;
  bool job_on_target = false;
  bool posted_ran_first = false;
};

Task<std::thread::id> OnJob(Executor target, OnSeen* seen, const bool* posted) {
  seen->job_on_target = RunningOn(target);
  seen->posted_ran_first = *posted;
  co_return std::this_thread::get_id();
}

// From `from`, runs Job on `to` through On; a handler posted to `to` just
// before tells whether the job waited its turn there (a hop) or ran at once.
OnSeen HopFrom(WorkerPool& pool, size_t from, size_t to) {
  std::promise<OnSeen> done;
  auto body = [](Executor target, std::promise<OnSeen>* done) -> Task<void> {
    OnSeen seen;
    seen.caller_before = std::this_thread::get_id();
    auto posted = std::make_shared<bool>(false);
    asio::post(target, [posted] { *posted = true; });
    auto job = OnJob(target, &seen, posted.get());
    seen.job = co_await On(target, std::move(job));
    seen.caller_after = std::this_thread::get_id();
    // The posted handler may still be queued: it runs before the answer.
    co_await asio::post(target, asio::use_awaitable);
    done->set_value(seen);
  };
  asio::co_spawn(pool.At(from), body(pool.At(to), &done), asio::detached);
  return done.get_future().get();
}

// The job always runs on the target and the caller always resumes where it
// was; only a caller elsewhere waits for a hop.
TEST(TaskOn, RunsOnTheTargetAndResumesOnTheCaller) {
  struct Case {
    const char* name;
    size_t from, to;
    bool hop;
  };
  const Case cases[] = {{"from another worker", 0, 1, true}, {"from the target itself", 1, 1, false}};
  WorkerPool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = HopFrom(pool, c.from, c.to);
    EXPECT_TRUE(s.job_on_target);
    EXPECT_EQ(s.job != s.caller_before, c.hop);
    EXPECT_EQ(s.caller_after, s.caller_before);
    EXPECT_EQ(s.posted_ran_first, c.hop);
  }
  pool.Stop();
}

}  // namespace
}  // namespace nimbra::task
