/*
 * Finds one member of a 7z archive by its path and hands it back as a readable object. Open walks
 * the entry headers in order and stops at the first match, which leaves the libarchive handle
 * positioned on that entry's data. The handle then passes to the Member, which reads through it
 * and frees it on Close or destruction. When Open fails, it frees the handle itself.
 */
#include "rules/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include "constant/path.h"

namespace nimbra::rules::bundle {
namespace {

// A member larger than this is refused rather than read into memory.
constexpr int64_t kMemberCeiling = 512ll * 1024 * 1024;

inline const ErrorKind ErrInvalid{"invalid argument"};
inline const ErrorKind ErrNotExist{"file does not exist"};

// Walks the path element by element and refuses an empty, "." or ".." one, though "." alone
// passes. In "a//b" the second element is empty, so the result is false; a leading or trailing
// slash fails the same way.
bool ValidPath(std::string_view p) {
  if (p.empty()) return false;
  if (p == ".") return true;
  size_t start = 0;
  for (;;) {
    auto slash = p.find('/', start);
    auto elem = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Owns the archive handle; a null a_ marks the member as closed.
class Member final : public resource::BundleMember {
 public:
  Member(archive* a, std::string name, bool dir, int64_t size, resource::SysTime mtime)
      : a_(a), name_(std::move(name)), dir_(dir), size_(size), mtime_(mtime) {}
  ~Member() override { Close(); }
  Result<std::string> ReadAll() override {
    if (!a_) return Fail(ErrClosed);
    if (dir_) return Fail(Error::New("read " + name_ + ": is a directory"));
    // The declared size is tested first, so an oversized member fails before its data is read.
    if (size_ > kMemberCeiling) return Fail(Error::New("read " + name_ + ": member too large"));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
      if (n < 0) return Fail(Error::New("read " + name_ + ": " + archive_error_string(a_)));
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      // Open passes 0 when the entry states no size, so the text read so far is measured as well.
      if (static_cast<int64_t>(out.size()) > kMemberCeiling) return Fail(Error::New("read " + name_ + ": member too large"));
    }
    return out;
  }
  Result<resource::SysTime> ModTime() const override { return mtime_; }
  Result<> Close() override {
    // Closing again succeeds, which lets the destructor run after an explicit Close.
    if (!a_) return {};
    int rc = archive_read_free(a_);
    // Cleared before rc is tested, so a failed close is not followed by a second free.
    a_ = nullptr;
    if (rc != ARCHIVE_OK) return Fail(Error::New("close bundle file error"));
    return {};
  }

 private:
  archive* a_;
  std::string name_;
  bool dir_;
  int64_t size_;
  resource::SysTime mtime_;
};

}  // namespace

Result<std::unique_ptr<resource::BundleMember>> Open(const std::string& path_in_bundle,
                                                     const std::string& archive_path) {
  std::string path = archive_path.empty() ? constant::Paths().BundleMRS() : archive_path;
  archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  archive_read_support_filter_all(a);
  // The archive is opened before the member path is checked, so an unreadable archive is reported
  // ahead of an invalid path.
  if (path.empty() || archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    // The message belongs to the handle, so it is copied before the free. It may be null, hence
    // the fallback text.
    std::string why = path.empty() ? "no bundle path" : archive_error_string(a) ? archive_error_string(a) : "open failed";
    archive_read_free(a);
    return Fail(Error::New("open bundle file error: open " + path + ": " + why));
  }
  if (!ValidPath(path_in_bundle)) {
    archive_read_free(a);
    return Fail(Error(ErrInvalid).Wrap("open " + path_in_bundle).Wrap("open path in bundle file error"));
  }
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry; other codes end the search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      std::string why = archive_error_string(a) ? archive_error_string(a) : "bad archive";
      archive_read_free(a);
      return Fail(Error::New("open path in bundle file error: " + why));
    }
    // Folder entries may end in a slash: "rules/" is compared as "rules".
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name != path_in_bundle) continue;
    bool dir = archive_entry_filetype(e) == AE_IFDIR;
    auto mtime = resource::SysTime(std::chrono::seconds(archive_entry_mtime(e)) +
                                   std::chrono::duration_cast<resource::SysTime::duration>(
                                       std::chrono::nanoseconds(archive_entry_mtime_nsec(e))));
    // From here the Member owns the handle, so this path must not free it.
    return std::unique_ptr<resource::BundleMember>(
        new Member(a, name, dir, archive_entry_size_is_set(e) ? archive_entry_size(e) : 0, mtime));
  }
  archive_read_free(a);
  return Fail(Error(ErrNotExist).Wrap("open " + path_in_bundle).Wrap("open path in bundle file error"));
}

resource::BundleFile MakeBundleFile(const std::string& path_in_bundle) {
  if (path_in_bundle.empty()) return nullptr;
  // The path is captured by value; the archive is opened anew at each call, not here.
  return [path_in_bundle]() { return Open(path_in_bundle); };
}

}  // namespace nimbra::rules::bundle
