// The web-UI updater: downloads the dashboard archive (ZIP or gzip tar),
// unpacks it into a temporary folder of the home directory, refusing every
// entry that would land outside it, and swaps it in by rename. A failed
// download or unpacking leaves the installed files as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/asio/asio.h"
#include "common/errors/error.h"

namespace nimbra::updater {

class UIUpdater {
 public:
  // external_ui relative to the home directory; name adds one folder level.
  UIUpdater(const std::string& external_ui, const std::string& url, const std::string& name);

  // Installs the dashboard when configured and the folder is empty or missing;
  // failures go to the log only.
  Task<void> AutoDownloadUI();
  // Installs unconditionally.
  Task<Result<>> DownloadUI();

  const std::string& Path() const { return path_; }

 private:
  std::string url_;
  std::string path_;
  bool auto_download_ = false;
};

// Unpacks a ZIP or gzip tar held in memory into dest (created); blocking.
// Absolute names, ".." and names that are not local fail with
// "invalid file path: %s"; links and special files are skipped; modes are
// masked to 0755. An archive that unpacks to more than kMaxUnpacked bytes
// (a file's extent counts, holes included; a size the entry declares is
// checked before anything is written) or holds more than kMaxEntries
// entries fails as soon as it passes the bound.
inline constexpr int64_t kMaxUnpacked = 256ll * 1024 * 1024;
inline constexpr size_t kMaxEntries = 20000;
// An archive without a single regular file fails with "archive holds no
// regular file".
Result<> Extract(const std::string& data, const std::string& dest);
// Extract, then the folder the dashboard is served from: dest, or its lone
// top-level folder. Without an index.html there (a regular file) it fails
// with "archive has no index.html at its root", and nothing is installed.
Result<std::filesystem::path> ExtractUI(const std::string& data, const std::string& dest);

// The updater the last apply made (none before the first).
std::shared_ptr<UIUpdater> CurrentUI();
void SetCurrentUI(std::shared_ptr<UIUpdater> u);

}  // namespace nimbra::updater
