/*
 * Drives the refresh engine with real files in temporary folders, a local HTTP server and a string
 * parser that fails on demand. Plain test bodies enter the coroutines through task::RunSync, which
 * does not return while a file watch is alive, so tests that start one close the fetcher inside
 * the coroutine. Parsers and update callbacks run on the blocking pool, hence the mutexes, atomics
 * and promises shared with the test body. The checks compare what the caller gets back, what the
 * callback saw and what ended up on disk.
 */
#include "component/resource/fetcher.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "component/http/testing/server.h"

namespace nimbra::resource {
namespace {

using namespace std::chrono_literals;
using http::testing::Reply;

struct TempDir {
  // rand() is not seeded and repeats its sequence in each run; the process id keeps test processes
  // that run side by side apart.
  std::filesystem::path p = std::filesystem::temp_directory_path() /
                            ("nimbra-fetcher-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  TempDir() { std::filesystem::create_directories(p); }
  // The tests declare their TempDir first, so it is destroyed last, after the fetcher that uses
  // its files.
  ~TempDir() { std::filesystem::remove_all(p); }
  std::string File(const std::string& name) const { return (p / name).string(); }
};

// Truncates and rewrites the same file in place, with no rename. The temporary stream is closed at
// the end of the statement, so the text is written out before the function returns.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Content "bad..." does not parse; anything else parses to itself.
Result<std::string> Parse(std::string_view b) {
  if (b.starts_with("bad")) return Fail(Error::New("unparsable"));
  return std::string(b);
}

// Waits on the coroutine's own executor. Blocking the thread instead would also hold up whatever
// else runs on that executor, such as a refresh loop under test.
Task<void> Sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

TEST(Backoff, DelaysFollowTheInterval) {
  struct Case {
    Duration interval;
    int64_t attempts;
    Duration want;
  } cases[] = {
      {600s, 1, 20s}, {600s, 2, 40s}, {600s, 5, 320s}, {600s, 6, 600s}, {3600s, 3, 80s}, {5s, 1, 5s}, {5s, 7, 5s},
  };
  // For 600 s the base is min(600, 10) = 10 s and n failures give 10 * 2^n: 20, 40, 320, then 640
  // cut to 600. For 5 s the base equals the cap, so the delay stays at 5 s.
  for (const auto& c : cases) EXPECT_EQ(BackoffDelay(c.interval, c.attempts), c.want) << c.attempts;
  EXPECT_EQ(FirstWait(3600s, 600s), 3000s);
  // Content twice as old as the interval is overdue. The exact value is left open: zero and a
  // negative wait both mean "refresh now".
  EXPECT_LE(FirstWait(3600s, 7200s), Duration::zero());
  EXPECT_EQ(FirstWait(3600s, -5s), 3600s);  // a copy from the future waits no longer than the interval
}

TEST(Fetcher, SideUpdateAndParseFailureKeepContent) {
  TempDir d;
  // The file does not exist yet, so the copy read back further down can only come from the side
  // update.
  auto vehicle = std::make_shared<FileVehicle>(d.File("p.txt"));
  std::vector<std::string> updates;
  Fetcher<std::string> f("p", 0s, vehicle, nullptr, Parse, [&](const std::string& v) { updates.push_back(v); });
  using Updated = Fetcher<std::string>::Updated;
  auto side = [&f](std::string content) {
    return task::RunSync<Result<Updated>>(
        [&f, content]() -> Task<Result<Updated>> { co_return co_await f.SideUpdate(content); });
  };
  auto a = side("one");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->same);
  EXPECT_EQ(a->value, "one");
  auto b = side("one");
  ASSERT_TRUE(b);
  // Equal digests mark the content as the same, and the callback is not called again: the list
  // still holds a single "one".
  EXPECT_TRUE(b->same);
  EXPECT_EQ(updates, std::vector<std::string>{"one"});
  EXPECT_FALSE(side("bad content"));
  // A parse failure counts towards the back-off, while digest and file stay with the last good
  // content. That is why "one" is still the same afterwards, and that success, though it brings
  // nothing new, resets the count.
  EXPECT_EQ(f.Core().BackoffAttempts(), 1);
  EXPECT_EQ(f.Core().Hash(), utils::HashType::Of(std::string_view("one")));
  EXPECT_EQ(*ReadFile(vehicle->Path()), "one");  // the local copy stays
  EXPECT_TRUE(side("one")->same);
  EXPECT_EQ(f.Core().BackoffAttempts(), 0);
}

TEST(Fetcher, FileSourceIsWatched) {
  TempDir d;
  auto path = d.File("rules.txt");
  WriteText(path, "bad first");
  auto vehicle = std::make_shared<FileVehicle>(path);
  std::vector<std::string> updates;
  std::mutex mu;
  auto f = std::make_shared<Fetcher<std::string>>("watched", 0s, vehicle, nullptr, Parse, [&](const std::string& v) {
    std::lock_guard lock(mu);
    updates.push_back(v);
  });
  // Searches the whole list, not just its end, so additional updates do no harm. One is possible
  // when the watcher reads between truncation and write, since an empty file parses.
  auto seen = [&](const std::string& want) {
    std::lock_guard lock(mu);
    return std::find(updates.begin(), updates.end(), want) != updates.end();
  };
  task::RunSyncVoid([&]() -> Task<void> {
    auto first = co_await f->Initial();
    EXPECT_FALSE(first);  // the parse error, with the watcher started
    WriteText(path, "fixed");
    // Polls for up to 250 * 20 ms = 5 s and stops as soon as the update is there.
    for (int i = 0; i < 250 && !seen("fixed"); ++i) co_await Sleep(20ms);
    EXPECT_TRUE(seen("fixed"));
    WriteText(path, "edited");
    for (int i = 0; i < 250 && !seen("edited"); ++i) co_await Sleep(20ms);
    EXPECT_TRUE(seen("edited"));
    f->Close();
  });
  EXPECT_EQ(*ReadFile(path), "edited");  // never rewritten by its own refresh
}

TEST(Fetcher, HttpSourceFallsBackFromBadLocalCopyAndStoresDownload) {
  TempDir d;
  auto path = d.File("sub/remote.txt");
  std::filesystem::create_directories(d.p / "sub");
  // Makes the first load reject the local copy, so that it has to go on to the download.
  WriteText(path, "bad local");
  http::testing::Server srv([](const http::testing::Request&) { return Reply(200, "OK", "remote"); });
  auto vehicle = std::make_shared<HTTPVehicle>(srv.Url("/x"), path, "", std::nullopt, 5s, 0);
  Fetcher<std::string> f("remote", 0s, vehicle, nullptr, Parse, nullptr);
  auto got = task::RunSync<Result<std::string>>([&]() -> Task<Result<std::string>> { co_return co_await f.Initial(); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "remote");
  EXPECT_EQ(*ReadFile(path), "remote");
  // One request covers the first load: the download that replaced the bad copy is not repeated.
  EXPECT_EQ(srv.Requests().size(), 1u);
}

// A long parse never holds up the executor that asked for it: the parser
// here waits for a job that the caller's executor runs meanwhile.
TEST(Fetcher, ParsingRunsOffTheCallersExecutor) {
  TempDir d;
  WriteText(d.File("big.txt"), "content");
  std::promise<void> served;
  // Shared, because the parser waits on it twice: for the first load and for the side update.
  std::shared_future<void> served_f = served.get_future().share();
  std::atomic<std::thread::id> parser_thread;
  auto parse = [&](std::string_view b) -> Result<std::string> {
    parser_thread = std::this_thread::get_id();
    // Only reached on failure: on the caller's thread the job never runs.
    if (served_f.wait_for(20s) != std::future_status::ready) return Fail(Error::New("the caller was blocked"));
    return std::string(b);
  };
  Fetcher<std::string> f("big", 0s, std::make_shared<FileVehicle>(d.File("big.txt")), nullptr, parse, nullptr);
  std::thread::id caller;
  auto got = task::RunSync<Result<std::string>>([&]() -> Task<Result<std::string>> {
    caller = std::this_thread::get_id();
    auto ex = co_await asio::this_coro::executor;
    // Queued before the load starts and run once this coroutine suspends. Were the parse to run on
    // this thread, the job would sit behind it until the parser's 20 s wait failed.
    asio::post(ex, [&served] { served.set_value(); });
    auto r = co_await f.Initial();
    EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed where it started
    EXPECT_NE(parser_thread.load(), caller);
    // Content handed over by the user is as large as a download can be.
    parser_thread = caller;
    // The promise is already kept, so the parser's wait returns at once and proves nothing here.
    // The thread id does: it was preset to the caller's and must have changed by the final check.
    auto side = co_await f.SideUpdate("side-loaded");
    EXPECT_TRUE(side) << side.error().Message();
    EXPECT_EQ(std::this_thread::get_id(), caller);
    f.Close();  // the file watch would keep this context running
    co_return r;
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "content");
  EXPECT_NE(parser_thread.load(), caller);
}

// The controller and the request channel read the update time and digest on
// a worker; they must never wait for a parse, however long it takes.
TEST(Fetcher, UpdateTimeAndDigestAreReadDuringAParse) {
  TempDir d;
  WriteText(d.File("p.txt"), "first");
  std::promise<void> entered, release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<int> calls{0};
  auto parse = [&](std::string_view b) -> Result<std::string> {
    // The old value is compared, so the first load (0) passes straight through and the side update
    // (1) is the one that blocks.
    if (calls++ == 1) {
      entered.set_value();
      (void)release_f.wait_for(60s);
    }
    return std::string(b);
  };
  auto f = std::make_shared<Fetcher<std::string>>("p", 0s, std::make_shared<FileVehicle>(d.File("p.txt")), nullptr,
                                                  parse, nullptr);
  auto first = task::RunSync<Result<std::string>>([&]() -> Task<Result<std::string>> {
    auto r = co_await f->Initial();
    f->Core().Close();  // the file watch would keep this context running
    co_return r;
  });
  ASSERT_TRUE(first) << first.error().Message();
  const auto loaded_at = f->UpdatedAt();
  const auto digest = f->Core().Hash();

  // RunSync blocks its thread until the parse ends, so the side update needs a thread of its own.
  std::thread loader([&] {
    auto r = task::RunSync<bool>([&]() -> Task<bool> {
      auto side = co_await f->Core().SideUpdate("second");
      co_return side.has_value();
    });
    EXPECT_TRUE(r);
  });
  // From here on the parser is known to be inside the second parse, so the reader below really
  // overlaps it.
  entered.get_future().wait();
  auto reader = std::async(std::launch::async, [&] { return std::make_pair(f->UpdatedAt(), f->Core().Hash()); });
  // Shorter than the parser's own 60 s limit, so a reader stuck behind the parse is noticed before
  // the parser gives up by itself.
  const bool answered = reader.wait_for(20s) == std::future_status::ready;
  // Release and join come before the assertion: a failed ASSERT leaves the function, and
  // destroying a thread that is still joinable ends the process.
  release.set_value();
  loader.join();
  ASSERT_TRUE(answered) << "a reader waited for the parse";
  // Until the parse ends, the content in force is the one loaded before.
  auto [at, held] = reader.get();
  EXPECT_EQ(at, loaded_at);
  EXPECT_TRUE(held == digest);
  EXPECT_FALSE(f->Core().Hash() == digest);
}

class FakeMember final : public BundleMember {
 public:
  explicit FakeMember(std::string b) : b_(std::move(b)) {}
  Result<std::string> ReadAll() override { return b_; }
  // 10950 days after the epoch, decades ago, so the one-hour interval has long run out.
  Result<SysTime> ModTime() const override { return SysTime(std::chrono::hours(24 * 365 * 30)); }
  Result<> Close() override { return {}; }

 private:
  std::string b_;
};

TEST(Fetcher, BundleMemberBecomesLocalCopyAndStaleOneRefreshes) {
  TempDir d;
  auto path = d.File("from-bundle.txt");
  std::atomic<int> hits{0};
  http::testing::Server srv([&](const http::testing::Request&) {
    ++hits;
    return Reply(200, "OK", "fresh");
  });
  auto vehicle = std::make_shared<HTTPVehicle>(srv.Url("/b"), path, "", std::nullopt, 5s, 0);
  int opened = 0;
  BundleFile bundle = [&]() -> Result<std::unique_ptr<BundleMember>> {
    ++opened;
    return std::unique_ptr<BundleMember>(new FakeMember("bundled"));
  };
  // Updates arrive on the blocking pool.
  std::mutex mu;
  std::vector<std::string> updates;
  auto count = [&] {
    std::lock_guard lk(mu);
    return updates.size();
  };
  auto f = std::make_shared<Fetcher<std::string>>("b", 3600s, vehicle, bundle, Parse, [&](const std::string& v) {
    std::lock_guard lk(mu);
    updates.push_back(v);
  });
  task::RunSyncVoid([&]() -> Task<void> {
    auto got = co_await f->Initial();
    EXPECT_TRUE(got);
    // An ASSERT would expand to a plain return, which a coroutine does not allow, so the
    // dereference is guarded by hand.
    if (got) {
      EXPECT_EQ(*got, "bundled");
    }
    // The member's time (2000) is older than the interval: refreshed at once.
    for (int i = 0; i < 250 && count() < 2; ++i) co_await Sleep(20ms);
    f->Close();
  });
  EXPECT_EQ(opened, 1);
  // Exactly two: the bundled content and the download that followed it.
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(updates[1], "fresh");
  EXPECT_EQ(*ReadFile(path), "fresh");
}

}  // namespace
}  // namespace nimbra::resource
