// The helper's two logs: the in-memory ring of the core's output and the
// helper's own events (returned by the "logs" route), and helper.log beside
// the executable, where the service frame and the server note their failures.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace nimbra::helper {

inline constexpr size_t kLogRingCapacity = 500;
inline constexpr uint64_t kHelperLogLimit = 262144;

// Milliseconds since the Unix epoch from the wall clock; 0 before 1970.
uint64_t UnixMillis();

class LogRing {
 public:
  LogRing();
  // Appends "<millis> <message>", pushing out the oldest line past capacity.
  void Push(std::string message);
  // Oldest to newest.
  std::vector<std::string> Lines() const;
  std::string Joined() const;  // lines joined by "\n", none at the end

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // a circular buffer, room for every line made up front
  size_t oldest_ = 0;
};

// helper.log in one folder. Every call opens and closes the file; failures
// are swallowed, as nothing could report them.
class HelperLog {
 public:
  explicit HelperLog(std::string folder) : folder_(std::move(folder)) {}
  void Append(const std::string& message) const;
  std::string Path() const;

 private:
  std::string folder_;  // empty: the helper's folder is unknown, nothing is written
};

// The folder of the running executable (from /proc/self/exe), or empty.
std::string ExecutableFolder();

}  // namespace nimbra::helper
