// Control of the core process: the digest check, the start with the request
// channel's port, the stop, and the state and output report. The core runs as
// a child of the helper with its standard output and error read into the ring.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "helper/src/service/hub/logs.h"

namespace nimbra::helper {

inline constexpr char kCoreFileName[] = "NimbraCore";

struct CoreSettings {
  std::string folder;           // the helper's folder, where the core lies; empty when unknown
  std::string expected_sha256;  // 64 lower-case hex characters
  // How long a stop waits for the killed core to be gone before a reaper
  // thread takes it over, so a request never hangs on a stuck process.
  std::chrono::milliseconds exit_wait{5000};
};

// The port of "arg": white space around it, one leading "+" and leading
// zeros allowed; 1 to 65535.
std::optional<uint16_t> ParseCorePort(std::string_view arg);

// SHA-256 of the open file from its start, 4,096 bytes a read, as lower-case
// hex; empty when a read fails.
std::string Sha256OfFd(int fd);

// The longest line of the core's output kept whole; the part past it is
// dropped and the kept part marked, so the ring stays bounded in bytes
// (its capacity in lines times this).
inline constexpr size_t kCoreLineLimit = 8192;
inline constexpr char kCutMark[] = " [line cut]";

// Reads one of the core's pipes line by line into the ring until the end,
// a read error or a line that is not UTF-8, then closes it.
void ReadCorePipe(const std::string& tag, int fd, LogRing& ring);

class CoreControl {
 public:
  // Starts a detached thread that reads one pipe; a failure is a value.
  using ReaderStarter = std::function<Result<>(const std::string& tag, int fd, std::shared_ptr<LogRing> ring)>;

  CoreControl(CoreSettings settings, std::shared_ptr<LogRing> ring);
  ~CoreControl();  // stops the core it started
  CoreControl(const CoreControl&) = delete;
  CoreControl& operator=(const CoreControl&) = delete;

  // Empty when the core was started, otherwise the failure text. Blocks.
  std::string StartCore(std::string_view arg);
  std::string StopCore();  // always empty
  void KillCore();
  std::string LogsText();
  const std::string& ExpectedSha256() const { return settings_.expected_sha256; }
  LogRing& Ring() { return *ring_; }

  void SetReaderStarter(ReaderStarter starter) { start_reader_ = std::move(starter); }

 private:
  struct Child {
    int pid = -1;
    int pidfd = -1;
    std::optional<int> exit_code;  // once reaped
  };
  // Spawns the verified executable; the exec error's text on failure.
  Result<Child> Spawn(int exe_fd, const std::string& path, uint16_t port, int& out_fd, int& err_fd);
  void Terminate(Child& child);

  CoreSettings settings_;
  std::shared_ptr<LogRing> ring_;
  ReaderStarter start_reader_;
  // Held from the kill of the previous core to the record of the new one, so
  // overlapping starts never leave a core running unrecorded.
  std::mutex start_mu_;
  std::mutex slot_mu_;  // taken before the ring's when both are held
  std::optional<Child> slot_;
};

}  // namespace nimbra::helper
