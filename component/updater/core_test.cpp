/*
 * Runs the updater against a loopback HTTP server and a throwaway executable, and checks version
 * order and dashboard extraction on their own. The CoreUpdate fixture holds what the server hands
 * out as plain fields, and Serve reads them anew for every request, so a test changes a field and
 * then calls Run. Since a signature covers both version and package, a test that changes either
 * must sign again unless a mismatch is what it wants. Keys are generated for each run and archives
 * are built with libarchive, so no binary test data is needed.
 */
#include "component/updater/core.h"

#include "component/updater/ui.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/task/spawn.h"
#include "component/http/testing/server.h"

namespace nimbra::updater {
namespace {

namespace fs = std::filesystem;
using http::testing::Reply;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// An archive of files ("name" -> data), folders (a name ending in "/") and
// symbolic links ("name" -> "->target"), in order: ZIP or gzip tar.
std::string Archive(bool zip, const std::vector<std::pair<std::string, std::string>>& entries) {
  // The process id keeps parallel test processes apart. Within a process the name is reused, which
  // works because the file is read and removed before returning.
  std::string path = fs::temp_directory_path() / ("updater-test-" + std::to_string(::getpid()) + ".archive");
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_open_filename(a, path.c_str());
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The marker is looked for in the data, so a regular file made here cannot have content
    // beginning with "->".
    const bool folder = name.ends_with('/'), link = data.starts_with("->");
    if (folder) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (link) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, data.substr(2).c_str());
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      // The size has to be known before the header is written; libarchive takes no more data for
      // the entry than it declares.
      archive_entry_set_size(e, la_int64_t(data.size()));
      archive_entry_set_perm(e, 0644);
    }
    archive_write_header(a, e);
    if (!folder && !link) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive, for ZIP the central directory, so the file may only be
  // read back after this.
  archive_write_close(a);
  archive_write_free(a);
  std::string out = ReadFile(path);
  fs::remove(path);
  return out;
}

std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) { return Archive(true, entries); }
std::string Tgz(const std::vector<std::pair<std::string, std::string>>& entries) { return Archive(false, entries); }

// A fresh Ed25519 key pair that plays the release signer. It owns the key and frees it in the
// destructor, so hand it on by reference, not by copy.
struct Signer {
  EVP_PKEY* key = nullptr;
  Signer() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
  }
  ~Signer() { EVP_PKEY_free(key); }
  // Gives 32 bytes as 64 digits, the form ParseKey asks for.
  std::string PublicHex() const {
    uint8_t raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    std::string out;
    for (uint8_t b : raw) out += fmt::format("{:02x}", b);
    return out;
  }
  // Yields what a ".sig" file holds: 88 base64 characters and a newline, which Verify has to strip
  // before it checks the length.
  std::string Sign(const std::string& data) const {
    uint8_t sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    // EVP_EncodeBlock writes 88 characters and a terminating zero, 89 bytes in all.
    char b64[100];
    int len = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(b64), sig, 64);
    return std::string(b64, size_t(len)) + "\n";
  }
};

constexpr const char* kRelease = "/Lorvex/kestrum/releases/latest/download/";
constexpr const char* kAlpha = "/Lorvex/kestrum/releases/download/Prerelease-Alpha/";
// Has to match the name Update builds from the settings' os, arch and level, both in the package's
// URL and as the file inside the archive.
constexpr const char* kStem = "kestrum-linux-amd64-v1";

// A release channel on loopback and a running executable in a folder of its own.
class CoreUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    // Process id and test name together give each test its own folder, even when tests run in
    // parallel processes; what a crashed run left there is cleared first.
    dir_ = fs::temp_directory_path() / ("core-update-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = (dir_ / "NimbraCore").string();
    std::ofstream(exe_) << "old build";
    ::chmod(exe_.c_str(), 0750);
    // The entry sits in a folder to show that only the last element of its name is used.
    package_ = Zip({{std::string("bin/") + kStem, "new build"}});
    signature_ = signer_.Sign(SignedStatement(latest_, package_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Serve(const http::testing::Request& r) {
    // Built per request, so a test that sets latest_ also moves the package's address.
    std::string pkg = std::string(kStem) + "-" + latest_ + ".zip";
    for (const char* base : {kRelease, kAlpha}) {
      // Two newlines, both of which must go: one left over would end up in the package's URL and
      // in the signed statement.
      if (r.target == std::string(base) + "version.txt") return Reply(200, "OK", latest_ + "\n\n");
      // When set, package_reply_ is sent as the raw answer, headers included, which allows a reply
      // that breaks off.
      if (r.target == std::string(base) + pkg) return package_reply_.empty() ? Reply(200, "OK", package_) : package_reply_;
      if (r.target == std::string(base) + pkg + ".sig") return Reply(sig_status_, "X", signature_);
    }
    return Reply(404, "Not Found", "not found");
  }

  // Performs one update with an updater of its own and hands back its result. With no key given,
  // the fixture's signer is the trusted one, so the default setup succeeds.
  Result<> Run(const std::string& channel, bool force, std::string version = "v1", std::string key = "") {
    CoreUpdateSettings s{version, "http://127.0.0.1:" + std::to_string(srv_.Port()), key.empty() ? signer_.PublicHex() : key};
    CoreUpdater u(s);
    Result<> out = Ok();
    task::RunSyncVoid([&]() -> Task<void> { out = co_await u.Update(exe_, channel, force); });
    return out;
  }

  // Checks the executable's content and that no work folder stayed behind. The backup folder is
  // not looked at; tests that care check it themselves.
  void ExpectUntouched() {
    EXPECT_EQ(ReadFile(exe_), "old build");
    EXPECT_FALSE(fs::exists(dir_ / "vantor-update"));
  }

  Signer signer_;
  fs::path dir_;
  std::string exe_, package_, signature_, package_reply_;
  std::string latest_ = "v2";
  int sig_status_ = 200;
  // Declared last on purpose: it is built after the fields its handler reads and destroyed before
  // them, so no request meets a field that is gone.
  http::testing::Server srv_{[this](const http::testing::Request& r) { return Serve(r); }};
};

TEST_F(CoreUpdate, InstallsAVerifiedPackageAndKeepsTheOldOne) {
  ASSERT_TRUE(Run("release", false).has_value());
  EXPECT_EQ(ReadFile(exe_), "new build");
  EXPECT_EQ(ReadFile(dir_ / "vantor-backup" / "NimbraCore"), "old build");
  struct stat st {};
  ::stat(exe_.c_str(), &st);
  // Neither the 0755 a Plan starts with nor the archive entry's 0644, so the bits can only come
  // from the old file.
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // the running executable's bits
  EXPECT_FALSE(fs::exists(dir_ / "vantor-update"));
  // The staged copy was renamed into place, not copied a second time.
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
}

TEST_F(CoreUpdate, ChannelChoice) {
  // In turn: case is ignored, an explicit release beats an alpha build, no channel follows the
  // alpha build, and an unknown channel on a numbered build means release. The version "alpha-1"
  // has no order, so v2 is not refused as older.
  struct Case {
    const char* channel;
    const char* version;
    const char* base;
  } cases[] = {{"ALPHA", "v1", kAlpha}, {"release", "alpha-1", kRelease}, {"", "alpha-1", kAlpha},
               {"nightly", "v1", kRelease}};
  for (const auto& c : cases) {
    // The server's list grows over all cases, so this marks where the requests of this run begin;
    // the first one must ask for the version.
    size_t before = srv_.Requests().size();
    EXPECT_TRUE(Run(c.channel, false, c.version).has_value());
    auto reqs = srv_.Requests();
    ASSERT_GT(reqs.size(), before);
    EXPECT_EQ(reqs[before].target, std::string(c.base) + "version.txt") << c.channel << " " << c.version;
    // Puts the old content back for the next case; the update just made has replaced it.
    std::ofstream(exe_) << "old build";
  }
}

TEST_F(CoreUpdate, LatestVersionNeedsForce) {
  latest_ = "v1";
  // The fixture signed for v2, so without a new signature the forced run below would fail in
  // Verify.
  signature_ = signer_.Sign(SignedStatement(latest_, package_));
  auto r = Run("release", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "update error: already using latest version v1");
  // Just version.txt: the refusal comes before the package is asked for.
  EXPECT_EQ(srv_.Requests().size(), 1u);  // nothing downloaded
  ExpectUntouched();
  EXPECT_TRUE(Run("release", true).has_value());
  EXPECT_EQ(ReadFile(exe_), "new build");
}

TEST_F(CoreUpdate, OlderVersionNeedsForce) {
  // The channel names an older release, genuinely signed for that version.
  latest_ = "v1.9.2";
  // A valid signature makes sure that the version comparison, and nothing else, is what refuses.
  // As text "v1.9.2" would sort after "v1.10.0"; as numbers 9 is below 10.
  signature_ = signer_.Sign(SignedStatement(latest_, package_));
  auto r = Run("release", false, "v1.10.0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "update error: latest version v1.9.2 is older than the running version v1.10.0");
  EXPECT_EQ(srv_.Requests().size(), 1u);
  ExpectUntouched();
  EXPECT_TRUE(Run("release", true, "v1.10.0").has_value());
  EXPECT_EQ(ReadFile(exe_), "new build");
}

TEST(Versions, Order) {
  // Besides plain order these cover equal versions, a missing last part read as zero, a suffix cut
  // off at the dash, and texts that are no version, which are never older on either side.
  struct Case {
    const char* a;
    const char* b;
    bool older;
  } cases[] = {{"v1.9.2", "v1.10.0", true}, {"1.10.0", "1.10.0", false}, {"v2", "v1.10", false},
               {"1.10", "1.10.1", true},    {"v1.2.3-rc1", "v1.2.4", true}, {"alpha-1", "v9", false},
               {"v9", "alpha-1", false},    {"", "v1", false},              {"v1.x", "v2", false}};
  for (const auto& c : cases) EXPECT_EQ(OlderVersion(c.a, c.b), c.older) << c.a << " " << c.b;
}

TEST_F(CoreUpdate, RefusalsLeaveTheExecutable) {
  Signer other;
  // Each case spoils one thing and names a part of the error expected, which shows the stage that
  // refused. The 32 MiB package needs no new signature: 33554432 bytes is exactly the limit, so
  // the download fails before the signature is fetched. The missing signature arrives as the text
  // "not found", which fails on its length.
  struct Case {
    const char* name;
    std::function<void(CoreUpdate&)> arrange;
    std::string key;
    const char* error;
  } cases[] = {
      {"signed by another key", [&](CoreUpdate& t) { t.signature_ = other.Sign(SignedStatement(t.latest_, t.package_)); }, "",
       "verifying: signature does not match the package"},
      {"an older signed package named as the latest",
       [](CoreUpdate& t) { t.signature_ = t.signer_.Sign(SignedStatement("v1", t.package_)); }, "",
       "verifying: signature does not match the package"},
      {"a signature over the package bytes alone", [](CoreUpdate& t) { t.signature_ = t.signer_.Sign(t.package_); },
       "", "verifying: signature does not match the package"},
      {"no signature published", [](CoreUpdate& t) { t.sig_status_ = 404; t.signature_ = "not found"; }, "",
       "verifying: signature: not a base64 Ed25519 signature"},
      {"a package of 32 MiB", [](CoreUpdate& t) { t.package_ = std::string(33554432, 'x'); }, "",
       "attempted to read more than 33554432 bytes"},
      {"the server dies mid-download",
       [](CoreUpdate& t) { t.package_reply_ = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial"; }, "",
       "downloading: http request failed"},
      {"the package holds another file",
       [](CoreUpdate& t) {
         // Properly signed, so it gets past Verify. UnzipFirst takes README, the first entry, and
         // staging then finds no file under the expected name.
         t.package_ = Zip({{"README", "text"}, {kStem, "new build"}});
         t.signature_ = t.signer_.Sign(SignedStatement(t.latest_, t.package_));
       },
       "", "replacing: os.Open"},
      {"an empty archive",
       [](CoreUpdate& t) {
         // Signed as well, so that the refusal comes from the unpacking.
         t.package_ = Zip({});
         t.signature_ = t.signer_.Sign(SignedStatement(t.latest_, t.package_));
       },
       "", "unpacking: .zip unpack failed: no files in the zip archive"},
  };
  std::string saved_pkg = package_, saved_sig = signature_;
  for (const auto& c : cases) {
    // Back to the good state, so one case's damage cannot cause the next one's error.
    package_ = saved_pkg, signature_ = saved_sig, package_reply_.clear(), sig_status_ = 200;
    c.arrange(*this);
    auto r = Run("release", false, "v1", c.key);
    ASSERT_FALSE(r.has_value()) << c.name;
    // A search rather than an equality, because some messages go on with a path or a system error
    // text.
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
    ExpectUntouched();
    // No case gets as far as moving the old executable away.
    EXPECT_FALSE(fs::exists(dir_ / "vantor-backup" / "NimbraCore")) << c.name;
  }
}

TEST_F(CoreUpdate, NeedsAKeyAndAHost) {
  // Forced runs below, to show that force skips only the version checks and not the need for a
  // key.
  CoreUpdater none(CoreUpdateSettings{"v1", "http://127.0.0.1:1", ""});
  Result<> r = Ok();
  task::RunSyncVoid([&]() -> Task<void> { r = co_await none.Update(exe_, "", true); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "core update needs a verification key");
  // This updater has no key either, so getting the path error proves that the path is checked
  // first.
  task::RunSyncVoid([&]() -> Task<void> { r = co_await none.Update((dir_ / "missing").string(), "", true); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("check currentExePath \"")) << r.error().Message();
  EXPECT_TRUE(srv_.Requests().empty());
  ExpectUntouched();
}

// What the dashboard installer accepts: a regular index.html where the UI is
// served from. Links are never written, so an archive of links alone, or one
// whose index.html is a link, would leave an empty or broken dashboard.
TEST(ExtractUI, NeedsARegularIndexAtTheRoot) {
  // A null error means the archive is accepted, and root is then the folder ExtractUI should
  // return, relative to dest. With a lone top folder that is the folder itself, here dest/dist;
  // one level deeper, as in dist/sub, the index no longer counts.
  struct Case {
    const char* name;
    std::string archive;
    const char* error;  // nullptr: accepted
    const char* root;   // the served folder below dest
  } cases[] = {
      {"zip with index", Zip({{"index.html", "<h1>"}, {"app.js", "x"}}), nullptr, ""},
      {"lone folder lifted", Tgz({{"dist/", ""}, {"dist/index.html", "<h1>"}}), nullptr, "dist"},
      {"only a symlink", Tgz({{"index.html", "->/etc/passwd"}}), "archive holds no regular file", nullptr},
      {"only folders", Tgz({{"a/", ""}, {"a/b/", ""}}), "archive holds no regular file", nullptr},
      {"index is a symlink", Tgz({{"index.html", "->app.js"}, {"app.js", "x"}}),
       "archive has no index.html at its root", nullptr},
      {"index one level too deep", Zip({{"dist/sub/index.html", "<h1>"}}), "archive has no index.html at its root",
       nullptr},
      {"files but no index", Zip({{"readme.txt", "hi"}}), "archive has no index.html at its root", nullptr},
  };
  for (const auto& c : cases) {
    // All cases share this folder, so it is removed before and after each one; a leftover
    // index.html could otherwise satisfy the next case.
    fs::path dest = fs::temp_directory_path() / ("extract-ui-" + std::to_string(::getpid()));
    fs::remove_all(dest);
    auto r = ExtractUI(c.archive, dest.string());
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, std::string(c.root).empty() ? dest : dest / c.root) << c.name;
      EXPECT_EQ(ReadFile(*r / "index.html"), "<h1>") << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
    fs::remove_all(dest);
  }
}

}  // namespace
}  // namespace nimbra::updater
