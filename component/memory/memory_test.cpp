/*
 * Checks the memory reader against the test's own process and a missing one, and pins the exact
 * JSON text.
 */
#include "component/memory/memory.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace nimbra::memory {
namespace {

TEST(Memory, OwnProcessAndMissingProcess) {
  auto m = GetMemoryInfo(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(m.has_value());
  EXPECT_GT(m->RSS, 0u);
  EXPECT_GE(m->VMS, m->RSS);
  EXPECT_EQ((MemoryInfoStat{1, 2}.MarshalJSON()), R"({"rss":1,"vms":2})");
  // This is above the largest pid Linux hands out, so opening its statm file fails with ENOENT.
  auto none = GetMemoryInfo(999999999);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Errno(), ENOENT);
}

}  // namespace
}  // namespace nimbra::memory
