/*
 * Exercises the cache file end to end: a database is opened in a throwaway directory, written
 * through the typed accessors or the raw bucket calls, and read back, often after closing and
 * reopening it. Closing means leaving the scope that holds the last shared pointer; it has to come
 * before the next open of the same path, because the file lock is exclusive. Log messages are
 * captured where the outcome shows only there, as with evictions and failed opens. Durability is
 * checked by running this same binary again under strace and looking for sync calls between
 * markers. The last test drives the MessagePack codec alone, without a file.
 */
#include "component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "component/profile/cachefile/msgpack.h"
#include "component/profile/profile.h"
#include "log/log.h"

namespace nimbra::cachefile {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, so neither contents nor the file lock carry over from one
// test to the next. Cache files are locals of the test bodies and so are already destroyed when
// TearDown removes the directory.
class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/cachefile_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/cache.db";
    // The switch is process-wide and SelectedSwitchOff turns it off, so it is set again before
    // each test.
    profile::StoreSelectedSwitch().store(true);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Messages published while fn runs.
  template <class F>
  std::vector<std::string> Logs(F&& fn) {
    // The subscription has to exist before fn runs. Afterwards the queue is drained until
    // TryReceive has nothing left, so a quiet fn yields an empty list.
    auto sub = log::Subscribe();
    fn();
    std::vector<std::string> out;
    while (auto e = sub->TryReceive()) out.push_back(e->Payload);
    log::UnSubscribe(sub);
    return out;
  }

  std::string dir_, path_;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t fill = 'x') { return std::vector<uint8_t>(n, fill); }

// Matches substrings, so a test can name the fixed start of a message and leave out the error text
// that follows.
bool Contains(const std::vector<std::string>& logs, std::string_view needle) {
  for (const auto& l : logs)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

TEST_F(CacheFileTest, GarbageFileIsReplacedAndModeIsPrivate) {
  {
    std::ofstream f(path_, std::ios::binary);
    // The fixed seed writes the same 20000 bytes on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) f.put(static_cast<char>(rng()));
  }
  std::shared_ptr<CacheFile> cf;
  auto logs = Logs([&] { cf = CacheFile::Open(path_); });
  ASSERT_TRUE(cf->Valid());
  EXPECT_TRUE(Contains(logs, "[CacheFile] remove invalid cache file and create new one"));
  EXPECT_EQ(cf->GetSubscriptionInfo("p"), "");
  cf->SetSubscriptionInfo("p", "upload=1");
  EXPECT_EQ(cf->GetSubscriptionInfo("p"), "upload=1");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// flock belongs to the open file description, not to the process, so a second open within this
// process conflicts just as one from another process would.
TEST_F(CacheFileTest, SecondOpenWaitsForTheLockThenRunsWithout) {
  auto first = CacheFile::Open(path_);
  ASSERT_TRUE(first->Valid());
  std::shared_ptr<CacheFile> second;
  auto logs = Logs([&] { second = CacheFile::Open(path_); });
  EXPECT_FALSE(second->Valid());
  EXPECT_TRUE(Contains(logs, "[CacheFile] can't open cache file: timeout"));
  // Every accessor is a no-op without a database.
  second->SetStorage("k", Bytes(3));
  EXPECT_FALSE(second->GetStorage("k").has_value());
  // Flushing without a database reports success, while SelectedMap below gives no value even
  // though storing selections is on.
  EXPECT_TRUE(second->FakeIpStore4().FlushFakeIP().has_value());
  EXPECT_FALSE(second->SelectedMap().has_value());
}

TEST_F(CacheFileTest, ValuesSurviveReopen) {
  {
    auto cf = CacheFile::Open(path_);
    cf->SetSelected("g", "p1");
    EtagWithHash e;
    e.Hash = utils::HashType::Of(std::string_view("content"));
    e.ETag = "\"abc\"";
    // The 5 ns show that the part below a second survives encoding. The expression compiles only
    // where system_clock counts in nanoseconds or finer.
    e.Time = Time(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
    cf->SetETagWithHash("https://example.test/a", e);
    cf->SetStorage("k", Bytes(10, 'y'));
  }
  auto cf = CacheFile::Open(path_);
  auto sel = cf->SelectedMap();
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->at("g"), "p1");
  auto e = cf->GetETagWithHash("https://example.test/a");
  EXPECT_EQ(e.Hash, utils::HashType::Of(std::string_view("content")));
  EXPECT_EQ(e.ETag, "\"abc\"");
  EXPECT_EQ(e.Time, Time(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5)));
  EXPECT_EQ(cf->GetStorage("k"), Bytes(10, 'y'));

  // An unknown URL is no error: the caller gets a default record with an invalid hash, an empty
  // tag and the epoch as time.
  auto missing = cf->GetETagWithHash("https://example.test/none");
  EXPECT_FALSE(missing.Hash.IsValid());
  EXPECT_EQ(missing.ETag, "");
  EXPECT_EQ(missing.Time, Time{});
}

// Subscription links longer than the database's key limit keep their tag
// (keyed by a digest), each its own; short ones stay keyed as they were.
TEST_F(CacheFileTest, EtagsOfLongUrlsAreKept) {
  // 31 characters plus 600 make 631, already over the 511-byte key limit. The variants ending in 1
  // and 2 differ only in their last character, so keys cut off at the limit would merge them.
  const std::string base = "https://example.test/sub?token=" + std::string(600, 'a');
  const std::string urls[] = {"https://example.test/short", base + "1", base + "2", base + std::string(5000, 'b')};
  {
    auto cf = CacheFile::Open(path_);
    auto logs = Logs([&] {
      for (size_t i = 0; i < std::size(urls); ++i) {
        EtagWithHash e;
        e.ETag = "\"v" + std::to_string(i) + "\"";
        cf->SetETagWithHash(urls[i], e);
      }
    });
    EXPECT_FALSE(Contains(logs, "failed")) << ::testing::PrintToString(logs);
    // Reads the raw bucket with the URL itself as key, which shows that a short URL is not
    // replaced by a digest.
    EXPECT_TRUE(cf->Get("etag", urls[0]).has_value());
  }
  auto cf = CacheFile::Open(path_);
  for (size_t i = 0; i < std::size(urls); ++i)
    EXPECT_EQ(cf->GetETagWithHash(urls[i]).ETag, "\"v" + std::to_string(i) + "\"") << urls[i].size();
  EXPECT_EQ(cf->GetETagWithHash(base + "3").ETag, "");
}

TEST_F(CacheFileTest, SelectedSwitchOff) {
  auto cf = CacheFile::Open(path_);
  profile::StoreSelectedSwitch().store(false);
  cf->SetSelected("g", "p1");
  EXPECT_FALSE(cf->SelectedMap().has_value());
  profile::StoreSelectedSwitch().store(true);
  // The map is now present but empty: the selection made while the switch was off was dropped, not
  // merely hidden.
  EXPECT_TRUE(cf->SelectedMap()->empty());
}

TEST_F(CacheFileTest, StorageLimits) {
  auto cf = CacheFile::Open(path_);
  cf->SetStorage(std::string(65, 'k'), Bytes(1));
  EXPECT_FALSE(cf->GetStorage(std::string(65, 'k')).has_value());
  cf->SetStorage(std::string(64, 'k'), Bytes(1));
  EXPECT_TRUE(cf->GetStorage(std::string(64, 'k')).has_value());
  // One byte over the total can never fit, whatever is evicted, so the entry is refused. Exactly
  // the total is accepted below, which means that the limit counts the data and not the longer
  // encoded record.
  cf->SetStorage("big", Bytes(kMaxStorageTotal + 1));
  EXPECT_FALSE(cf->GetStorage("big").has_value());
  cf->SetStorage("big", Bytes(kMaxStorageTotal));
  EXPECT_EQ(cf->GetStorage("big")->size(), kMaxStorageTotal);
  // The full-size entry pushed out the 64-byte key's entry.
  EXPECT_FALSE(cf->GetStorage(std::string(64, 'k')).has_value());
}

TEST_F(CacheFileTest, StorageEvictsOldestBySize) {
  auto cf = CacheFile::Open(path_);
  cf->SetStorage("a", Bytes(600000));
  // 600000 + 600000 = 1200000 exceeds 1048576, so the older entry "a" has to go. Writing "a" again
  // with 100 bytes makes 600100, which fits without an eviction.
  cf->SetStorage("b", Bytes(600000));
  EXPECT_FALSE(cf->GetStorage("a").has_value());
  std::vector<std::string> logs = Logs([&] { cf->SetStorage("a", Bytes(100)); });
  EXPECT_TRUE(cf->GetStorage("b").has_value());
  EXPECT_TRUE(cf->GetStorage("a").has_value());
  EXPECT_FALSE(Contains(logs, "evict"));
}

// Both records carry the same time, so only the key can decide. The larger key "y" is written
// first, so evicting in order of insertion would remove the wrong one.
TEST_F(CacheFileTest, StorageEqualTimesEvictSmallerKeyFirst) {
  auto cf = CacheFile::Open(path_);
  // Write records with one fixed time straight into the bucket.
  StorageData d;
  d.Data = Bytes(500000);
  d.Time = Time(std::chrono::seconds(1000));
  auto enc = EncodeStorageData(d);
  std::string_view v(reinterpret_cast<const char*>(enc.data()), enc.size());
  ASSERT_TRUE(cf->Put("storage", "y", v).has_value());
  ASSERT_TRUE(cf->Put("storage", "x", v).has_value());
  // 500000 + 500000 + 100000 = 1100000 is over the limit. Removing "x" leaves 600000, so "y" must
  // stay.
  auto logs = Logs([&] { cf->SetStorage("z", Bytes(100000)); });
  EXPECT_FALSE(cf->GetStorage("x").has_value());
  EXPECT_TRUE(cf->GetStorage("y").has_value());
  EXPECT_TRUE(Contains(logs, "[CacheFile] evict storage entry x to make room for z"));
}

TEST_F(CacheFileTest, StorageCountLimitAndCorruptEntries) {
  auto cf = CacheFile::Open(path_);
  StorageData d;
  for (size_t i = 0; i < kMaxStorageEntries; ++i) {
    // Times rise with the index, which makes k00000 the oldest. The data is empty, so only the
    // entry count can reach its limit here.
    d.Time = Time(std::chrono::seconds(100 + i));
    auto enc = EncodeStorageData(d);
    // Queued, so the fill shares one synced commit.
    cf->PutLater("storage", fmt::format("k{:05}", i),
                 std::string_view(reinterpret_cast<const char*>(enc.data()), enc.size()));
  }
  ASSERT_TRUE(cf->Flush().has_value());
  cf->SetStorage("k00005", Bytes(1));  // replacing evicts nothing
  EXPECT_TRUE(cf->GetStorage("k00000").has_value());
  // This would be entry 16385, so exactly one has to go: k00000 is evicted and k00001 stays.
  cf->SetStorage("new", Bytes(1));
  EXPECT_FALSE(cf->GetStorage("k00000").has_value());
  EXPECT_TRUE(cf->GetStorage("k00001").has_value());

  // The first byte, 0x01, is a small integer in MessagePack and not a map, so decoding fails at
  // once. The failed read also deletes the record, as the raw Get below shows.
  ASSERT_TRUE(cf->Put("storage", "bad", "\x01\x02").has_value());
  auto logs = Logs([&] { EXPECT_FALSE(cf->GetStorage("bad").has_value()); });
  EXPECT_TRUE(Contains(logs, "[CacheFile] read cache for key bad failed"));
  EXPECT_FALSE(cf->Get("storage", "bad").has_value());
  cf->DeleteStorage("new");
  EXPECT_FALSE(cf->GetStorage("new").has_value());
}

TEST_F(CacheFileTest, FakeIpNameAndAddressKeysNeverCollide) {
  auto cf = CacheFile::Open(path_);
  auto s = cf->FakeIpStore4();
  const auto ip = net::ParseIP("100.110.115.49").value();  // the bytes of "dns1"
  s.PutByIP(ip, "example.test");
  s.PutByHost("example.test", ip);
  EXPECT_FALSE(s.GetByHost("dns1").has_value());
  s.PutByHost("dns1", net::ParseIP("198.18.0.9").value());
  EXPECT_EQ(s.GetByIP(ip), "example.test");
  EXPECT_EQ(s.GetByHost("dns1"), net::ParseIP("198.18.0.9").value());

  // DelByIP drops both directions; an absent address changes nothing.
  s.DelByIP(net::ParseIP("198.18.0.200").value());
  s.DelByIP(ip);
  EXPECT_FALSE(s.GetByIP(ip).has_value());
  EXPECT_FALSE(s.GetByHost("example.test").has_value());
  EXPECT_TRUE(s.GetByHost("dns1").has_value());

  // The two stores use separate buckets, so an IPv6 entry is not visible through the IPv4 store
  // and outlives its flush.
  auto s6 = cf->FakeIpStore6();
  const auto ip6 = net::ParseIP("fc00::1").value();
  s6.PutByIP(ip6, "v6.test");
  EXPECT_FALSE(s.GetByIP(ip6).has_value());
  ASSERT_TRUE(s.FlushFakeIP().has_value());
  EXPECT_FALSE(s.GetByHost("dns1").has_value());
  EXPECT_EQ(s6.GetByIP(ip6), "v6.test");
  // A stored value of another length is not an address.
  ASSERT_TRUE(cf->Put("fakeip", "odd.test", "abc").has_value());
  EXPECT_FALSE(s.GetByHost("odd.test").has_value());
}

// Writes nobody waits for are read back at once, in order, and reach the
// file with the next commit.
TEST_F(CacheFileTest, LaterWritesAreSeenAtOnceAndKept) {
  {
    auto cf = CacheFile::Open(path_);
    cf->PutLater("fakeip", "a.test", "\x0a\x00\x00\x04");
    // The length is passed because the address key begins with a zero byte, where a plain C string
    // would already end.
    cf->PutLater("fakeip", std::string("\0\x0a\x00\x00\x04", 5), "a.test");
    EXPECT_EQ(cf->Get("fakeip", "a.test"), std::string("\x0a\x00\x00\x04"));
    // The address record may still be waiting for its commit, so the deletion has to find the name
    // among queued writes as well as in the database.
    cf->DelByIPLater("fakeip", std::string("\0\x0a\x00\x00\x04", 5));
    EXPECT_FALSE(cf->Get("fakeip", "a.test").has_value());  // the name goes with its address
    cf->PutLater("fakeip", "b.test", "\x0a\x00\x00\x05");
    cf->PutLater("fakeip6", "c.test", std::string(16, '\1'));
    // The drop keeps its place in the queue: "c.test", queued before it, is gone, while "d.test",
    // queued after it, is still there on reopening.
    ASSERT_TRUE(cf->DropBucket("fakeip6").has_value());
    EXPECT_FALSE(cf->Get("fakeip6", "c.test").has_value());
    cf->PutLater("fakeip6", "d.test", std::string(16, '\2'));
    // A write the caller waits for commits what was queued before it.
    cf->SetSelected("g", "p");
  }
  auto cf = CacheFile::Open(path_);
  EXPECT_FALSE(cf->Get("fakeip", "a.test").has_value());
  EXPECT_EQ(cf->Get("fakeip", "b.test"), std::string("\x0a\x00\x00\x05"));
  EXPECT_FALSE(cf->Get("fakeip6", "c.test").has_value());
  EXPECT_EQ(cf->Get("fakeip6", "d.test"), std::string(16, '\2'));
  EXPECT_EQ(cf->SelectedMap()->at("g"), "p");
}

// Run under strace by the test below: each step writes a marker when it
// has returned.
TEST_F(CacheFileTest, SyncProbeChild) {
  // The parent test passes the path of its own file here. Without the variable, as in an ordinary
  // run, the probe skips itself.
  const char* path = std::getenv("NIMBRA_CACHEFILE_PROBE");
  if (!path) GTEST_SKIP() << "only run by WritesAreOnDiskWhenTheyReturn";
  auto cf = CacheFile::Open(path);
  // Calls write(2) directly, so each marker is one unbuffered system call and its place in the
  // trace is the moment the step returned.
  auto mark = [](std::string_view m) { (void)!::write(2, m.data(), m.size()); };
  mark("probe-open");
  cf->SetSelected("g", "p");
  mark("probe-waited");
  cf->PutLater("fakeip", "a.test", "\x0a\x00\x00\x04");
  ASSERT_TRUE(cf->Flush().has_value());
  mark("probe-flushed");
}

// A power loss must not take a write its caller was told is done, nor
// corrupt the file: the data is synced before the call returns.
TEST_F(CacheFileTest, WritesAreOnDiskWhenTheyReturn) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = dir_ + "/trace";
  // LeakSanitizer cannot run under ptrace.
  const std::string cmd = "NIMBRA_CACHEFILE_PROBE=" + path_ + " ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=fdatasync,fsync,msync,write -o " +
                          trace + " /proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_filter=CacheFileTest.SyncProbeChild >/dev/null 2>&1";
  // The parent's pid is spelled out because /proc/self/exe would name whichever process resolves
  // it, here strace. The -f option follows threads, which is needed as commits are made by a
  // writer thread. strace passes on the exit status of the probe, so a failed assertion there
  // fails here too.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(trace);
  std::vector<std::string> seen;  // markers, and "sync" for each sync call
  for (std::string line; std::getline(in, line);) {
    // When threads interleave, strace splits a call into an unfinished and a resumed line. Only
    // the first has the name directly followed by a parenthesis, so a call is counted once, at its
    // start.
    if (line.find("fdatasync(") != std::string::npos || line.find("fsync(") != std::string::npos ||
        line.find("msync(") != std::string::npos) {
      seen.push_back("sync");
    }
    for (auto m : {"probe-open", "probe-waited", "probe-flushed"})
      if (line.find(std::string("\"") + m + "\"") != std::string::npos) seen.push_back(m);
  }
  // Gives the size of the list for a marker that was not found. The probe writes its markers in
  // order, so checking the last one covers the earlier ones.
  auto at = [&](std::string_view m) { return std::find(seen.begin(), seen.end(), m) - seen.begin(); };
  ASSERT_LT(at("probe-flushed"), static_cast<long>(seen.size())) << "the probe did not finish";
  auto synced_between = [&](std::string_view from, std::string_view to) {
    return std::find(seen.begin() + at(from), seen.begin() + at(to), "sync") != seen.begin() + at(to);
  };
  EXPECT_TRUE(synced_between("probe-open", "probe-waited"));
  EXPECT_TRUE(synced_between("probe-waited", "probe-flushed"));
}

TEST(MsgPack, ShortestFormsAndSkipping) {
  struct Case {
    Time t;
    size_t len;  // encoded length
  };
  // The lengths are header plus payload: 2 + 4 for whole seconds, 2 + 8 once nanoseconds are
  // needed, and 3 + 12 for a time before the epoch.
  const Case cases[] = {
      {Time(std::chrono::seconds(1)), 6},
      {Time(std::chrono::seconds(1) + std::chrono::nanoseconds(1)), 10},
      {Time(std::chrono::seconds(-1)), 15},
  };
  for (const auto& c : cases) {
    msgpack::Encoder enc;
    enc.Timestamp(c.t);
    EXPECT_EQ(enc.Bytes().size(), c.len);
    msgpack::Decoder dec(enc.Bytes());
    EXPECT_EQ(dec.Timestamp().value(), c.t);
  }
  // An unknown key before the known ones is skipped; a short hash is refused.
  msgpack::Encoder enc;
  enc.MapHeader(3);
  enc.Str("Extra");
  // The unknown value is itself a map, so skipping must consume all of it; otherwise "x" would be
  // taken for the next field name.
  enc.MapHeader(1);
  enc.Str("x");
  enc.Bin(Bytes(3));
  enc.Str("ETag");
  enc.Str("e");
  enc.Str("Hash");
  enc.Bin(Bytes(15));
  EtagWithHash out;
  EXPECT_FALSE(DecodeEtagWithHash(enc.Bytes(), out).has_value());
  // ETag comes before the refused Hash in the input, so it was already decoded and stays set
  // despite the failure.
  EXPECT_EQ(out.ETag, "e");
  // Truncated input never reads past its end.
  auto bytes = EncodeStorageData(StorageData{Bytes(40), Time(std::chrono::seconds(3))});
  // Tries each proper prefix, from empty input to one byte short, so a cut inside any header or
  // payload has to give an error.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(DecodeStorageData(std::span(bytes.data(), n)).has_value());
}

}  // namespace
}  // namespace nimbra::cachefile
