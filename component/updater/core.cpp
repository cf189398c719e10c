/*
 * Fetches a channel's version text, package and signature over HTTP, checks the signature in
 * memory, then swaps the executable on disk for the one in the package. Update drives this behind
 * an atomic flag and refuses the same or an older version unless forced. Only after the signature
 * holds does Install run, on a blocking thread: it unpacks into a work folder, stages the new file
 * beside the running one, moves the old one to the backup folder and renames the staged one into
 * place. The work folder is removed whatever Install returns. Failures travel as Result values,
 * with the stage's name wrapped in front of the message.
 */
#include "component/updater/core.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/json/json.h"
#include "common/task/blocking.h"
#include "common/task/context.h"
#include "component/http/http.h"
#include "log/log.h"

#ifndef NIMBRA_VERSION
// Read as a version this gives 0.0.0, since the suffix is cut at the dash, so no numbered release
// counts as older than such a build.
#define NIMBRA_VERSION "v0.0.0-dev"
#endif
#ifndef NIMBRA_UPDATE_PUBLIC_KEY
#define NIMBRA_UPDATE_PUBLIC_KEY ""
#endif
#ifndef NIMBRA_UPDATE_HOST
#define NIMBRA_UPDATE_HOST ""
#endif

namespace nimbra::updater {

namespace {

namespace fs = std::filesystem;

// The body must stay below this: fetch refuses one that reaches it, so the largest package is
// 33554431 bytes.
constexpr size_t kMaxPackage = 33554432;
// An executable unpacks to more than its package, but not without end.
constexpr int64_t kMaxExecutable = 256ll * 1024 * 1024;
// Covers the signature as well as the version text; both are small.
constexpr auto kVersionLimit = std::chrono::seconds(5);
constexpr auto kDownloadLimit = std::chrono::seconds(90);
// Both folders are made in the executable's own folder, because rename, which moves the files in
// Install, cannot cross file systems.
constexpr const char* kUpdateDir = "vantor-update";
constexpr const char* kBackupDir = "vantor-backup";

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns 64 hex digits of either case into 32 bytes, two digits a byte with the high half first:
// "a3" gives 10 << 4 | 3 = 163. A wrong length or a character that is no hex digit is an error,
// never a shortened key.
Result<std::array<uint8_t, 32>> ParseKey(std::string_view hex) {
  std::array<uint8_t, 32> key{};
  if (hex.size() != 64) return Failf("update key: {} hex digits, want 64", hex.size());
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Failf("update key: not a hex text");
    key[i] = uint8_t(hi << 4 | lo);
  }
  return key;
}

// The signature file holds the base64 text of the 64-byte signature of the
// statement naming the version and the package's digest.
Result<> Verify(std::string_view key_hex, const std::string& statement, std::string sig_text) {
  NIMBRA_TRY(auto key, ParseKey(key_hex));
  while (!sig_text.empty() && std::isspace(static_cast<unsigned char>(sig_text.back()))) sig_text.pop_back();
  // 64 bytes make 22 groups of three, the last one padded, and 22 * 4 = 88 characters.
  if (sig_text.size() != 88) return Failf("signature: not a base64 Ed25519 signature");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so 88 characters yield 66 bytes, not 64.
  // The buffer needs room for the two extra ones, and only the first 64 go to the check.
  uint8_t sig[66];
  if (EVP_DecodeBlock(sig, reinterpret_cast<const uint8_t*>(sig_text.data()), int(sig_text.size())) != 66)
    return Failf("signature: not a base64 Ed25519 signature");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return Failf("update key: not an Ed25519 key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the statement is passed in one call.
  // Anything but 1 counts as a failure, be it a mismatch or an error inside the library.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, sig, 64, reinterpret_cast<const uint8_t*>(statement.data()), statement.size()) == 1;
  // Both frees accept null and run before the result is looked at, so neither object leaks on a
  // mismatch.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  if (!ok) return Failf("signature does not match the package");
  return Ok();
}

// "v1.2.3", "1.2" and the like as numbers; nullopt for any other text.
std::optional<std::vector<uint64_t>> VersionNumbers(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<uint64_t> out;
  while (true) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // An empty part, as in "1." or "1..2", a letter, and a number too large for 64 bits all end
    // here, so such a text has no order at all rather than a wrong one.
    if (ec != std::errc() || end == v.data()) return std::nullopt;
    out.push_back(n);
    v.remove_prefix(size_t(end - v.data()));
    // What follows the suffix sign is ignored: "v1.2.3-rc1" gives 1, 2, 3, the same as "v1.2.3".
    if (v.empty() || v.front() == '-' || v.front() == '+') return out;  // a pre-release or build suffix
    if (v.front() != '.') return std::nullopt;
    v.remove_prefix(1);
  }
}

// Takes the error number as a value, so callers can save errno before a cleanup call overwrites
// it.
Error PathError(const std::string& op, const std::string& path, int err) {
  return Error::FromErrno(err, op + " " + path);
}

// The first entry of the ZIP archive, named after the last element of its
// name, into dir with the given mode.
Result<> UnzipFirst(const std::string& package, const std::string& dir, mode_t mode) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // Frees the archive on every return below, the early failures included.
  struct Close {
    archive* a;
    ~Close() { archive_read_free(a); }
  } close{a};
  if (archive_read_open_filename(a, package.c_str(), 65536) != ARCHIVE_OK)
    return Failf("zip.OpenReader: {}", archive_error_string(a) ? archive_error_string(a) : "not an archive");
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return Failf("no files in the zip archive");
  if (rc != ARCHIVE_OK) return Failf("file.Open: {}", archive_error_string(a) ? archive_error_string(a) : "bad entry");
  if (archive_entry_filetype(e) == AE_IFDIR) return Failf("the target file is a directory");
  // Only the last element counts: "bin/tool" is written as "tool" and "../tool" too, so the
  // entry's folders never steer where the file lands. A name ending in a slash has an empty last
  // element and is refused below.
  std::string name = fs::path(archive_entry_pathname(e) ? archive_entry_pathname(e) : "").filename().string();
  if (name.empty() || name == "." || name == "..") return Failf("os.OpenFile: invalid entry name");
  std::string target = (fs::path(dir) / name).string();
  // O_NOFOLLOW makes the open fail if the target name is already a symbolic link. The mode given
  // here is narrowed by the umask, which is why fchmod sets it again once the data is written.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("os.OpenFile", target, errno));
  int64_t total = 0;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    // The order matters: a read error must not be added to the total, and the total is checked
    // before the write, so the piece that would cross the limit never reaches the disk. A short
    // write counts as a failure too.
    if (n < 0 || (total += n) > kMaxExecutable || ::write(fd, buf, size_t(n)) != n) {
      ::close(fd);
      return Failf("io.Copy: {}", n < 0 && archive_error_string(a) ? archive_error_string(a) : "copy failed");
    }
  }
  ::fchmod(fd, mode);
  if (::close(fd) != 0) return Fail(PathError("close", target, errno));
  return Ok();
}

// Copies the content and the permission bits, replacing what is at the destination. Install relies
// on the bits: UnzipFirst gave the source the running executable's mode, and this carries it to
// the staged file.
Result<> CopyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(PathError("os.Open", from, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(in);
    return Fail(PathError("stat", from, err));
  }
  // If the existing destination cannot be opened for writing, for instance because it is a program
  // being executed, its name is removed and a new file is created in its place.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::unlink(to.c_str());
    out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  }
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(PathError("os.OpenFile", to, err));
  }
  char buf[65536];
  ssize_t n;
  bool ok = true;
  while ((n = ::read(in, buf, sizeof buf)) > 0)
    if (::write(out, buf, size_t(n)) != n) {
      ok = false;
      break;
    }
  if (n < 0) ok = false;
  ::close(in);
  ::fchmod(out, st.st_mode & 07777);
  // Closing can be the first call to report a failed write, so its result decides as well.
  if (::close(out) != 0) ok = false;
  if (!ok) return Failf("io.Copy: {}", std::strerror(errno));
  log::Infoln("updater: copy: %s to %s", from, to);
  return Ok();
}

// The paths of one update, worked out by Update before the blocking job starts. For
// /opt/n/NimbraCore at version v2 they are the folders /opt/n/vantor-update and
// /opt/n/vantor-backup, the package kestrum-linux-amd64-v1-v2.zip in the first, and the backup
// NimbraCore in the second.
struct Plan {
  std::string exe, update_dir, backup_dir, package_path, new_exe, backup_path;
  mode_t mode = 0755;
};

// Everything after the download, off the connection workers. The new
// executable is copied beside the running one and renamed over it, so the
// path always names a whole executable; a failed swap puts the old one back.
Result<> Install(const Plan& p, const std::string& package) {
  std::error_code ec;
  // An existing folder is an error here, so the unpacking starts from an empty one. Update removes
  // the folder afterwards even then, which lets the next attempt through.
  if (::mkdir(p.update_dir.c_str(), 0755) != 0)
    return Fail(PathError("mkdir", p.update_dir, errno).Wrap("mkdir error").Wrap("downloading"));
  log::Debugln("updater: saving package to file %s", p.package_path);
  {
    int fd = ::open(p.package_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return Fail(PathError("open", p.package_path, errno).Wrap("downloading"));
    bool ok = ::write(fd, package.data(), package.size()) == ssize_t(package.size());
    if (::close(fd) != 0 || !ok) return Fail(Error::New("downloading: write " + p.package_path + " failed"));
    log::Debugln("updater: downloaded package to file %s", p.package_path);
  }
  log::Infoln("updater: unpacking package");
  if (auto r = UnzipFirst(p.package_path, p.update_dir, p.mode); !r)
    return Fail(r.error().Wrap(".zip unpack failed").Wrap("unpacking"));
  // The new one is staged first: a package without the expected executable
  // fails before anything is moved.
  std::string staged = p.exe + ".new";
  if (auto r = CopyFile(p.new_exe, staged); !r) return Fail(r.error().Wrap("replacing"));
  log::Infoln("updater: backing up current ExecFile:%s to %s", p.exe, p.backup_path);
  // Unlike the work folder this one outlives an update, so finding it there is normal.
  if (::mkdir(p.backup_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    int err = errno;
    ::unlink(staged.c_str());
    return Fail(PathError("mkdir", p.backup_dir, err).Wrap("backuping"));
  }
  // Replaces the backup of an earlier update, so one previous executable is kept. The running
  // process is not disturbed: it holds the file itself, not its name.
  if (::rename(p.exe.c_str(), p.backup_path.c_str()) != 0) {
    int err = errno;
    ::unlink(staged.c_str());
    return Fail(PathError("rename", p.exe, err).Wrap("backuping"));
  }
  if (::rename(staged.c_str(), p.exe.c_str()) != 0) {
    // Taken before the two cleanup calls, which may set errno themselves; the caller is told why
    // the swap failed.
    int err = errno;
    ::rename(p.backup_path.c_str(), p.exe.c_str());
    ::unlink(staged.c_str());
    return Fail(PathError("rename", staged, err).Wrap("replacing"));
  }
  return Ok();
}

}  // namespace

// The version goes in as given, so the signer must use the text Update ends up with after it
// strips the trailing newlines. The last newline belongs to the signed bytes.
std::string SignedStatement(std::string_view version, std::string_view package) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(package.data(), package.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return fmt::format("NimbraCore package\nversion {}\nsha256 {}\n", version, hex);
}

bool OlderVersion(std::string_view a, std::string_view b) {
  auto x = VersionNumbers(a), y = VersionNumbers(b);
  if (!x || !y) return false;
  // The shorter list is filled with zeros: "1.10" against "1.10.1" compares 1, 10, 0 with 1, 10, 1
  // and is older, while "1.10" and "1.10.0" come out equal.
  x->resize(std::max(x->size(), y->size()));
  y->resize(x->size());
  return *x < *y;
}

CoreUpdater::CoreUpdater(CoreUpdateSettings s) : s_(std::move(s)) {}

Task<Result<>> CoreUpdater::Update(std::string exe_path, std::string channel, bool force) {
  // Waits its turn by trying again every 20 ms on a timer, which leaves the thread to other tasks.
  // The acquire pairs with the release in Unlock, so a run sees what the one before it wrote.
  while (running_.exchange(true, std::memory_order_acquire)) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  // Clears the flag on every way out of the coroutine; without it one failed update would block
  // all later ones.
  struct Unlock {
    std::atomic<bool>& f;
    ~Unlock() { f.store(false, std::memory_order_release); }
  } unlock{running_};

  // Done first, so a wrong path is reported before settings or network matter. The mode read here
  // is later given to the new executable.
  struct stat st {};
  if (::stat(exe_path.c_str(), &st) != 0)
    co_return Fail(Error::FromErrno(errno, "").Wrap("check currentExePath " + json::Quote(exe_path)));
  if (s_.public_key.empty()) co_return Failf("core update needs a verification key");
  if (s_.host.empty()) co_return Failf("core update: no release host is configured");

  std::string c = Lower(channel);
  // An explicit "release" wins over an alpha build; any other text, "nightly" for example, follows
  // the running build's own version.
  bool alpha = c == "alpha" || (c != "release" && s_.version.starts_with("alpha"));
  std::string base = s_.host + (alpha ? "/Lorvex/kestrum/releases/download/Prerelease-Alpha/"
                                      : "/Lorvex/kestrum/releases/latest/download/");

  // Captures nothing: url, limit and max are parameters and so live in the coroutine's frame while
  // it is suspended. Returns the whole body, or an error once the time is up or the size reaches
  // max.
  auto fetch = [](std::string url, std::chrono::seconds limit, size_t max) -> Task<Result<std::string>> {
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), limit);
    std::string body;
    std::vector<http::OptionFunc> options;
    options.push_back(http::WithCAOption(http::CAOption{true}));
    options.push_back(http::WithBodySink([&body, max](std::string_view piece) -> Result<> {
      // Tested before the append, so body never grows to max, whatever length the server
      // announces.
      if (body.size() + piece.size() >= max) return Failf("attempted to read more than {} bytes", max);
      body.append(piece);
      return Ok();
    }));
    std::string method = "GET";
    auto request = http::HttpRequest(ctx, std::move(url), method, http::Header{}, std::nullopt, std::move(options));
    auto r = co_await std::move(request);
    cancel();
    if (!r) co_return Fail(r.error());
    co_return body;
  };

  auto latest = co_await fetch(base + "version.txt", kVersionLimit, 65536);
  if (!latest) co_return Fail(latest.error().Wrap("get latest version"));
  while (!latest->empty() && latest->back() == '\n') latest->pop_back();
  log::Infoln("current version %s, latest version %s", s_.version, *latest);
  if (*latest == s_.version && !force) co_return Failf("update error: already using latest version {}", s_.version);
  // A channel can be made to name an old release, whose signed package
  // would otherwise install again.
  if (OlderVersion(*latest, s_.version) && !force)
    co_return Failf("update error: latest version {} is older than the running version {}", *latest, s_.version);

  // Borrows Update's locals by reference, so it has to be awaited inside Update. Keeping the steps
  // in one coroutine gives their failures a single place to be logged.
  auto run = [&]() -> Task<Result<>> {
    std::string stem = fmt::format("kestrum-{}-{}-{}", s_.os, s_.arch, s_.level);
    std::string package_name = stem + "-" + *latest + ".zip";
    std::string url = base + package_name;
    log::Infoln("updater: updating using url: %s", http::Redacted(url));
    fs::path dir = fs::path(exe_path).parent_path();
    Plan p;
    p.exe = exe_path;
    p.mode = st.st_mode & 07777;
    p.update_dir = (dir / kUpdateDir).string();
    p.backup_dir = (dir / kBackupDir).string();
    p.package_path = (fs::path(p.update_dir) / package_name).string();
    log::Infoln("updateExeName: %s", stem);
    // The archive's first entry must carry exactly this file name; with another one CopyFile finds
    // nothing to open and Install stops before moving anything.
    p.new_exe = (fs::path(p.update_dir) / stem).string();
    p.backup_path = (fs::path(p.backup_dir) / fs::path(exe_path).filename()).string();

    auto package = co_await fetch(url, kDownloadLimit, kMaxPackage);
    if (!package) co_return Fail(package.error().Wrap("http request failed").Wrap("downloading"));
    // Verified before anything is written next to the executable.
    auto sig = co_await fetch(url + ".sig", kVersionLimit, 4096);
    if (!sig) co_return Fail(sig.error().Wrap("fetching signature").Wrap("verifying"));
    // Checks the version the channel named together with the bytes received, so a package signed
    // for another version fails even though its content is genuine.
    if (auto v = Verify(s_.public_key, SignedStatement(*latest, *package), *sig); !v)
      co_return Fail(v.error().Wrap("verifying"));
    log::Debugln("updateDir %s", p.update_dir);
    // The job owns a copy of the plan and the package itself, moved in only after Verify has read
    // it. File work blocks, so it is kept off the connection workers. The cleanup uses the error
    // code form so that it neither throws nor replaces Install's result.
    auto job = task::RunBlocking([p, pkg = std::move(*package)]() -> Result<> {
      auto r = Install(p, pkg);
      std::error_code ec;
      fs::remove_all(p.update_dir, ec);
      return r;
    });
    co_return co_await std::move(job);
  };
  auto r = co_await run();
  if (!r) log::Errorln("updater: failed: %v", r.error().Message());
  else log::Infoln("updater: finished");
  co_return r;
}

CoreUpdater& DefaultCoreUpdater() {
  // Built on the first call and shared from then on. The flag that keeps runs apart belongs to the
  // object, so callers must go through this one for their updates to exclude each other.
  static CoreUpdater u(CoreUpdateSettings{NIMBRA_VERSION, NIMBRA_UPDATE_HOST, NIMBRA_UPDATE_PUBLIC_KEY});
  return u;
}

Result<> CoreUpdateAvailable() {
  if (std::string_view(NIMBRA_UPDATE_PUBLIC_KEY).empty()) return Failf("core update needs a verification key");
  return Ok();
}

}  // namespace nimbra::updater
