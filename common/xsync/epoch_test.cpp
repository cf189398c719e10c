#include "common/xsync/epoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nimbra::xsync::epoch {
namespace {

std::atomic<int> freed{0};
void CountFree(void* p) {
  delete static_cast<int*>(p);
  freed++;
}

TEST(Epoch, PinnedReaderDefersFreeing) {
  freed = 0;
  std::atomic<int> stage{0};
  std::thread reader([&] {
    Guard g;
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  Retire(new int(1), CountFree);
  Flush();
  EXPECT_EQ(freed.load(), 0);  // the reader pinned before the retirement
  stage = 2;
  reader.join();
  EXPECT_EQ(Flush(), 0u);
  EXPECT_EQ(freed.load(), 1);
}

// One retirement is far from the batch that frees on its own; a few
// Reclaim calls free it, while a pinned reader still holds it back.
TEST(Epoch, ReclaimFreesAQuietThreadsRetirement) {
  freed = 0;
  std::atomic<int> stage{0};
  std::thread reader([&] {
    Guard g;
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  Retire(new int(1), CountFree);
  for (int i = 0; i < 4; ++i) Reclaim();
  EXPECT_EQ(freed.load(), 0);
  stage = 2;
  reader.join();
  for (int i = 0; i < 4 && freed.load() == 0; ++i) Reclaim();
  EXPECT_EQ(freed.load(), 1);
}

TEST(Epoch, ExitedThreadLeavesItsRetirementsToOthers) {
  freed = 0;
  std::atomic<bool> release{false};
  std::thread blocker([&] {
    Guard g;
    while (!release.load()) std::this_thread::yield();
  });
  std::thread t([] { Retire(new int(2), CountFree); });
  t.join();
  EXPECT_EQ(freed.load(), 0);
  release = true;
  blocker.join();
  Flush();
  EXPECT_EQ(freed.load(), 1);
}

}  // namespace
}  // namespace nimbra::xsync::epoch
