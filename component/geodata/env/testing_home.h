// Test helper: a temporary home directory installed in the data-file seam,
// with the log lines captured. Test-only code.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "component/geodata/env/env.h"

namespace nimbra::geodata::env::testing {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/nimbra_geodata_XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    dir_ = mkdtemp(tmpl);
    SetHomeDir(dir_.string());
    // The hook captures this, so it must not outlive the object; the destructor takes it out
    // before anything else.
    SetLogHook([this](Level l, std::string_view m) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(l, std::string(m));
    });
  }
  ~TempHome() {
    SetLogHook(nullptr);
    SetHomeDir("");
    std::filesystem::remove_all(dir_);
  }
  // A copy would remove the same directory a second time, and the installed hook would still point
  // at the original.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << bytes;
    return Path(name);
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

  // Number of captured lines of that level starting with prefix.
  int Count(Level l, std::string_view prefix) const {
    // Tests log from several threads, so reads of logs_ take the same lock as the hook.
    std::lock_guard lk(mu_);
    int n = 0;
    // A matching line adds 1, since the bool converts to 0 or 1.
    for (const auto& [lv, m] : logs_) n += (lv == l && m.starts_with(prefix));
    return n;
  }
  bool Logged(Level l, std::string_view prefix) const { return Count(l, prefix) > 0; }

 private:
  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::vector<std::pair<Level, std::string>> logs_;
};

}  // namespace nimbra::geodata::env::testing
