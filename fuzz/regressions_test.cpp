// Replays every seed and every reproducer through the fuzz target bodies, so
// that the ordinary sanitizer build keeps them passing.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/dnsmsg/msg.h"
#include "common/yaml/yaml.h"
#include "fuzz/targets.h"

// The leaks of the libraries the readers sit on, as fuzz/lsan.supp has
// them for the fuzzers: a replayed reproducer of one must not fail the
// sanitizer build's run of this test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so\nleak:libmaxminddb.so\n"; }

namespace nimbra::fuzz {
namespace {

namespace fs = std::filesystem;
using Entry = int (*)(const uint8_t*, size_t);

struct Target {
  const char* name;
  Entry entry;
};
// The list CMake keeps (fuzz/CMakeLists.txt), so a new target is replayed here
// and fuzzed by run.sh without a second list to extend.
const Target kTargets[] = {
#include "fuzz_targets.inc"
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

int Feed(Entry e, const std::string& s) { return e(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, CorpusAndReproducers) {
  const auto& t = GetParam();
  size_t n = 0;
  for (const char* dir : {"corpus", "regressions"}) {
    fs::path d = fs::path(NIMBRA_FUZZ_DIR) / dir / t.name;
    if (!fs::is_directory(d)) continue;
    for (auto& f : fs::directory_iterator(d)) {
      if (!f.is_regular_file()) continue;
      SCOPED_TRACE(f.path().string());
      EXPECT_EQ(Feed(t.entry, ReadFile(f.path())), 0);
      ++n;
    }
  }
  EXPECT_GT(n, 0u) << "no seeds for " << t.name;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

// Empty and one-byte inputs reach every target's "nothing to read" path.
TEST(FuzzTargets, TinyInputs) {
  for (const auto& t : kTargets) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.entry(nullptr, 0), 0);
    for (int b : {0, 7, 0x18, 0xff}) {
      uint8_t one = static_cast<uint8_t>(b);
      EXPECT_EQ(t.entry(&one, 1), 0);
    }
  }
}

// Runs fn in a child process; true when it ended normally within `limit`
// seconds (a hang is killed rather than stalling the suite).
template <typename F>
bool FinishesInChild(F fn, int limit = 5) {
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(0);
  }
  for (int i = 0; i < limit * 10; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    usleep(100 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

// The YAML library loops forever on a directive line holding a byte that is
// not UTF-8; a profile (also one downloaded by a subscription) must fail
// instead of hanging the parse.
TEST(FuzzRegressions, YamlDirectiveWithInvalidUtf8Fails) {
  for (std::string text : {std::string("%\xff"), std::string("a: 1\n%t:\x80\n")}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_TRUE(FinishesInChild([&] {
      auto r = yaml::Parse(text);
      if (r) _exit(3);  // it must be refused
    }));
  }
}

// An OPT record outside the additional section (or a second one) is carried
// as it came: packing must not stamp the message's extended rcode into its
// TTL, so that a relayed message keeps its records.
TEST(FuzzRegressions, DnsOptRecordOutsideAdditionalKeepsTtl) {
  const uint8_t wire[] = {
      0x12, 0x34, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0,  // response, one answer
      0x00, 0x00, 0x29, 0x04, 0x00,                    // root, OPT, class 1024
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00,              // TTL 0x01000000, no data
  };
  auto m = dns::msg::Msg::Unpack(wire);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->Answer.size(), 1u);
  EXPECT_EQ(m->Answer[0].Ttl, 0x01000000u);
  auto packed = m->Pack();
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(*packed, std::vector<uint8_t>(std::begin(wire), std::end(wire)));
}

}  // namespace
}  // namespace nimbra::fuzz
