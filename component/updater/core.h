// The core updater: replaces the running executable with the latest build of
// a release channel. A package is installed only when its Ed25519 signature,
// published beside it as "<package>.sig" (base64), verifies with the key this
// build was made with; a build without a key or a release host cannot update.
// The signature covers the version text together with the package's digest
// (SignedStatement), so an old package cannot be passed off as a newer
// version, and a version older than the running one is refused unless forced.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "common/asio/asio.h"
#include "common/errors/error.h"

namespace nimbra::updater {

struct CoreUpdateSettings {
  std::string version;     // the running build's version text
  std::string host;        // scheme and host of the release channels ("https://…")
  std::string public_key;  // 64 hex digits
  std::string os = "linux";
#if defined(__aarch64__)
  std::string arch = "arm64";
#else
  std::string arch = "amd64";
#endif
  std::string level = "v1";
};

class CoreUpdater {
 public:
  explicit CoreUpdater(CoreUpdateSettings s);

  // Runs one update; runs never overlap. No error means the new executable
  // is in place and the previous one is in "vantor-backup" beside it.
  Task<Result<>> Update(std::string exe_path, std::string channel, bool force);

 private:
  CoreUpdateSettings s_;
  std::atomic<bool> running_{false};
};

// What a release's signature covers: "NimbraCore package\nversion <version>\n
// sha256 <64 hex digits of the package>\n".
std::string SignedStatement(std::string_view version, std::string_view package);

// Whether version text a is older than b ("v1.2.3", "1.10"); texts that are
// not dotted numbers are never older.
bool OlderVersion(std::string_view a, std::string_view b);

// The process-wide updater, from the build's settings.
CoreUpdater& DefaultCoreUpdater();

// Whether this build can update itself at all, and why not.
Result<> CoreUpdateAvailable();

}  // namespace nimbra::updater
