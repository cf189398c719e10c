#include "common/utils/callback.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/task/sync.h"

namespace nimbra::utils {
namespace {

using namespace std::chrono_literals;

TEST(Callback, EmitStartsRegisteredFunctionsOnly) {
  asio::io_context io;
  Callback<int> cb;
  cb.Emit(1);  // empty list: nothing to start
  std::atomic<int> a{0}, b{0};
  auto ca = cb.Register(io.get_executor(), [&](int v) { a += v; });
  auto cbb = cb.Register(io.get_executor(), [&](int v) { b += v; });
  cb.Emit(2);
  EXPECT_EQ(a + b, 0);  // started, not run inline
  io.run();
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 2);
  EXPECT_TRUE(cbb->Close());
  EXPECT_TRUE(cbb->Close());  // twice: removed once, no error
  cb.Emit(3);
  io.restart();
  io.run();
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 2);
}

// A callback may register or close from inside itself: it runs outside the lock.
TEST(Callback, CallbackMayChangeTheList) {
  asio::io_context io;
  Callback<int> cb;
  std::unique_ptr<CallbackCloser> self, added;
  std::atomic<int> runs{0};
  self = cb.Register(io.get_executor(), [&](int) {
    ++runs;
    (void)self->Close();
    added = cb.Register(io.get_executor(), [&](int) { ++runs; });
  });
  cb.Emit(0);
  io.run();
  cb.Emit(0);
  io.restart();
  io.run();
  EXPECT_EQ(runs, 2);
}

TEST(Callback, DefaultExecutorIsTheWorkerPool) {
  Callback<bool> cb;
  task::Event ran;
  auto c = cb.Register([ran](bool v) mutable {
    if (v) ran.Set();
  });
  cb.Emit(true);
  for (int i = 0; i < 1000 && !ran.IsSet(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ran.IsSet());
}

}  // namespace
}  // namespace nimbra::utils
