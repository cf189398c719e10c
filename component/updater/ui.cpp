/*
 * Installs a web dashboard from a downloaded archive, so that the served folder is either the old
 * one or a complete new one. DownloadUI waits for its turn, checks the target folder, fetches the
 * archive into memory and hands the rest to the blocking pool. There ExtractUI unpacks into a
 * temporary folder through Extract and picks the root that holds index.html, and two renames swap
 * it in. AutoDownloadUI is the guarded entry, which downloads only when configured and when the
 * folder has no content. The current updater is shared through an atomic pointer.
 */
#include "component/updater/ui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "common/task/blocking.h"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/http/http.h"
#include "constant/path.h"
#include "log/log.h"

namespace nimbra::updater {

namespace {

namespace fs = std::filesystem;

// Bounds the compressed body held in memory; kMaxUnpacked separately bounds what it may expand to.
constexpr int64_t kMaxArchive = 128 * 1024 * 1024;

// Loading gives the caller its own reference, so an updater replaced by SetCurrentUI lives on
// while someone still holds it.
std::atomic<std::shared_ptr<UIUpdater>> g_current;

// One download of any updater at a time: they share the temporary folder. A
// flag, as the holder suspends while it downloads.
std::atomic<bool> g_downloading{false};

// The folder must be a strict subfolder of the home directory: never the
// home directory itself nor a safe root, whose files an archive would replace.
Result<> CheckFolder(const std::string& folder) {
  auto& paths = constant::Paths();
  std::string home = constant::CleanPath(paths.HomeDir());
  std::string f = constant::CleanPath(folder);
  for (const auto& root : paths.SafePaths())
    if (constant::CleanPath(root) == f) return Failf("external-ui {} must be a subfolder, not a root", folder);
  // The added slash does two jobs: the home directory itself fails, and so does a sibling sharing
  // its prefix. With home /srv/app, /srv/app/ui passes but /srv/app2 does not.
  if (!f.starts_with(home + "/")) return Failf("external-ui {} is not inside the home directory {}", folder, home);
  if (!paths.IsSafePath(f)) return Fail(paths.ErrNotSafePath(f));
  return Ok();
}

// Judges the name after normalizing it: "a/../b" becomes "b" and passes, "a/../../b" becomes
// "../b" and fails. A name that reduces to the root itself, such as "a/..", is refused as well.
bool LocalName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  fs::path p = fs::path(name).lexically_normal();
  for (const auto& part : p)
    if (part == "..") return false;
  return !p.empty() && p != ".";
}

Error TooLarge() { return Error::New(fmt::format("archive unpacks to more than {} bytes", kMaxUnpacked)); }

// `unpacked` counts the extents written so far, this file's included.
Result<> WriteEntry(archive* a, const std::string& target, mode_t mode, int64_t& unpacked) {
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return Fail(Error::New("mkdir " + target + ": " + ec.message()));
  // O_TRUNC lets a later entry of the same name replace an earlier one, though both count towards
  // the limit. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + target));
  const void* buf;
  size_t size;
  la_int64_t off;
  // Total before this file; block offsets start at zero for each file, so they are added to this
  // and not to the running total.
  const int64_t before = unpacked;
  for (;;) {
    int rc = archive_read_data_block(a, &buf, &size, &off);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      ::close(fd);
      return Fail(Error::New(archive_error_string(a) ? archive_error_string(a) : "bad archive data"));
    }
    // Size is compared with the room left after the offset, so the sum cannot overflow. With 200
    // MiB already unpacked, a 10 MiB block at offset 50 MiB would reach 260 MiB and is refused
    // before it is written.
    if (off < 0 || off > kMaxUnpacked || int64_t(size) > kMaxUnpacked - off ||
        before + off + int64_t(size) > kMaxUnpacked) {
      ::close(fd);
      return Fail(TooLarge());
    }
    // Counts up to the end of the block, not just its bytes: 1 KiB at offset 100 MiB adds 100 MiB
    // and 1 KiB. The write at an offset below leaves the gap as a hole.
    unpacked = std::max(unpacked, before + off + int64_t(size));
    if (::pwrite(fd, buf, size, off) != static_cast<ssize_t>(size)) {
      Error e = Error::FromErrno(errno, "write " + target);
      ::close(fd);
      return Fail(e);
    }
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return Ok();
}

// The extracted root: a lone top-level folder is lifted.
fs::path SingleRoot(const fs::path& dir) {
  // An archive holding only dist/ gives dist, while dist/ beside a README gives the folder itself.
  // An empty or unreadable folder is also returned unchanged, leaving the index.html check to
  // reject it.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec || it == end) return dir;
  fs::path first = it->path();
  bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
  if (++it != end || !is_dir) return dir;
  log::Print(log::LogLevel::DEBUG, "match the singleRoot: " + first.string());
  return first;
}

}  // namespace

Result<> Extract(const std::string& data, const std::string& dest) {
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  // The type is decided by the leading bytes, not by the URL or a content type. The size test
  // comes first so that all four bytes can be read.
  bool zip = data.size() > 3 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4;
  bool tgz = data.size() > 3 && b[0] == 0x1f && b[1] == 0x8b;
  if (!zip && !tgz) return Fail(Error::New("unknown or unsupported file type"));
  log::Print(log::LogLevel::DEBUG, std::string("compression Type: ") + (zip ? "zip" : "tar.gz"));
  archive* a = archive_read_new();
  // Frees the reader on each of the many returns below.
  struct Free {
    archive* a;
    ~Free() { archive_read_free(a); }
  } free_it{a};
  // Only the reader for the detected type is enabled, so a gzip stream that holds something other
  // than a tar is refused.
  if (zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  // libarchive reads straight from this buffer without copying it, so `data` must stay alive and
  // unchanged until the reader is freed.
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK)
    return Fail(Error::New(archive_error_string(a) ? archive_error_string(a) : "bad archive"));
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return Fail(Error::New("mkdir " + dest + ": " + ec.message()));
  archive_entry* e = nullptr;
  int64_t unpacked = 0;
  size_t files = 0;
  // Counts each header, folders and skipped links included. The end is tested before the limit, so
  // exactly kMaxEntries entries still pass.
  for (size_t entries = 0;; ++entries) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (entries == kMaxEntries) return Failf("archive holds more than {} entries", kMaxEntries);
    // A warning still leaves a usable header, so only worse results stop the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return Fail(Error::New(archive_error_string(a) ? archive_error_string(a) : "bad archive"));
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    std::string target = (fs::path(dest) / fs::path(name)).lexically_normal().string();
    // Nothing has been written for this entry yet; target was built first only to appear in the
    // message.
    if (!LocalName(name)) return Failf("invalid file path: {}", target);
    // Drops write access for group and others along with the setuid, setgid and sticky bits: 0777
    // becomes 0755.
    mode_t mode = archive_entry_perm(e) & 0755;
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      // The owner keeps full access, otherwise a folder stored as 0555 would block the entries
      // that go inside it.
      if (!ec) ::chmod(target.c_str(), mode | 0700);
      continue;
    }
    if (type != AE_IFREG) continue;  // links, devices: skipped
    // Refuses early on the declared size: with 200 MiB unpacked, an entry declaring 60 MiB exceeds
    // the 56 MiB left. Entries without a declared size are caught block by block in WriteEntry.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > kMaxUnpacked - unpacked) return Fail(TooLarge());
    // A link made by no entry cannot exist, but a file must not be written
    // through a folder that is not ours either.
    NIMBRA_TRY_VOID(WriteEntry(a, target, mode | 0600, unpacked));
    ++files;
  }
  // Links are skipped, so an archive of nothing else would install an empty
  // folder in place of a working one.
  if (files == 0) return Fail(Error::New("archive holds no regular file"));
  return Ok();
}

// On failure whatever was unpacked stays in dest; removing it is up to the caller, as DownloadUI
// does with its temporary folder.
Result<fs::path> ExtractUI(const std::string& data, const std::string& dest) {
  NIMBRA_TRY_VOID(Extract(data, dest));
  fs::path root = SingleRoot(dest);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(root / "index.html", ec)))
    return Fail(Error::New("archive has no index.html at its root"));
  return root;
}

// Either setting turns automatic download on. With both empty the path is "ui" under the home
// directory and nothing is fetched automatically; with only the name "x" it becomes "ui/x" there.
UIUpdater::UIUpdater(const std::string& external_ui, const std::string& url, const std::string& name) {
  auto& paths = constant::Paths();
  if (!external_ui.empty()) {
    auto_download_ = true;
    path_ = paths.Resolve(external_ui);
  } else {
    path_ = constant::JoinPath({paths.HomeDir(), "ui"});
  }
  if (!name.empty()) {
    auto_download_ = true;
    path_ = constant::JoinPath({path_, name});
  }
  url_ = url;
}

// Reads members after suspending, so the updater must stay alive until the task ends; keep the
// shared pointer from CurrentUI for that long.
Task<Result<>> UIUpdater::DownloadUI() {
  // Waits on a timer rather than a mutex, so the thread stays free for other coroutines. Later
  // callers wait and then download too; they are not refused.
  while (g_downloading.exchange(true, std::memory_order_acquire)) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  // Declared only after the flag is taken, so a caller that is still waiting can never release it
  // for another.
  struct Unlock {
    ~Unlock() { g_downloading.store(false, std::memory_order_release); }
  } unlock;
  NIMBRA_CO_TRY_VOID(CheckFolder(path_));
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(90));
  std::vector<http::OptionFunc> options;
  options.push_back(http::WithBodyLimit(kMaxArchive));
  std::string method = "GET";
  auto request = http::HttpRequest(ctx, url_, method, http::Header{}, std::nullopt, std::move(options));
  auto got = co_await std::move(request);
  cancel();
  if (!got) co_return Fail(got.error().Wrap("can't download file"));
  std::string body = std::move(got->body);
  std::string folder = path_;
  // The job owns the archive and the folder name, as it runs on another thread. Unpacking and file
  // moves block and would stall the coroutine's executor.
  auto install = [body = std::move(body), folder]() -> Result<> {
    std::string tmp = constant::Paths().Resolve("downloadUI.tmp");
    std::error_code ec;
    // Clears what an interrupted run may have left, so that old files cannot mix with the new
    // archive.
    fs::remove_all(tmp, ec);
    struct Clean {
      std::string p;
      ~Clean() {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } clean{tmp};
    log::Print(log::LogLevel::DEBUG, "extractedFolder: " + tmp);
    auto root = ExtractUI(body, tmp);
    if (!root) return Fail(root.error().Wrap("can't extract compressed file"));
    fs::path src = std::move(*root);
    // The swap: the old folder moves aside, the new one takes its name.
    fs::create_directories(fs::path(folder).parent_path(), ec);
    std::string old = folder + ".old";
    // A leftover backup has to go first, since rename cannot replace a folder that has content.
    fs::remove_all(old, ec);
    bool had = fs::exists(folder, ec);
    // For the same reason the installed folder must be out of the way before the new one is
    // renamed. On a first install there is none and this step is skipped.
    if (had && ::rename(folder.c_str(), old.c_str()) != 0)
      return Fail(Error::FromErrno(errno, "move UI folder failed: rename " + folder));
    if (::rename(src.c_str(), folder.c_str()) != 0) {
      Error e = Error::FromErrno(errno, "move UI folder failed: rename " + src.string());
      // Puts the previous dashboard back under its name when the new one cannot be moved in.
      if (had) ::rename(old.c_str(), folder.c_str());
      return Fail(e);
    }
    ::chmod(folder.c_str(), 0755);
    fs::remove_all(old, ec);
    return Ok();
  };
  auto job = task::RunBlocking(std::move(install));
  auto r = co_await std::move(job);
  co_return r;
}

Task<void> UIUpdater::AutoDownloadUI() {
  if (!auto_download_) co_return;
  std::error_code ec;
  // A missing or unreadable folder sets ec and leads on to the download. Any single entry counts
  // as installed; its content is not checked.
  if (fs::directory_iterator it(path_, ec); !ec && it != fs::directory_iterator()) {
    log::Print(log::LogLevel::INFO, "UI already exists, skip downloading");
    co_return;
  }
  log::Print(log::LogLevel::INFO, "External UI downloading ...");
  auto r = co_await DownloadUI();
  if (!r) log::Print(log::LogLevel::ERROR, "Error downloading UI: " + r.error().Message());
}

std::shared_ptr<UIUpdater> CurrentUI() { return g_current.load(); }
void SetCurrentUI(std::shared_ptr<UIUpdater> u) { g_current.store(std::move(u)); }

}  // namespace nimbra::updater
