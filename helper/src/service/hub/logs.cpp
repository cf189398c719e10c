/*
 * Stamps each message with wall-clock milliseconds and stores it in a bounded ring in memory or
 * appends it to helper.log. Joined works on the copy that Lines returns, so the ring's mutex is
 * not held while the text is built. HelperLog keeps no file open and checks the size anew before
 * each write.
 */
#include "helper/src/service/hub/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>

namespace nimbra::helper {

uint64_t UnixMillis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

LogRing::LogRing() { lines_.reserve(kLogRingCapacity); }

void LogRing::Push(std::string message) {
  std::string line = std::to_string(UnixMillis());
  line += ' ';
  line += message;
  std::lock_guard lock(mu_);
  if (lines_.size() < kLogRingCapacity) {
    lines_.push_back(std::move(line));
    return;
  }
  lines_[oldest_] = std::move(line);
  oldest_ = (oldest_ + 1) % kLogRingCapacity;
}

std::vector<std::string> LogRing::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  // Until the ring is full oldest_ is 0 and this is plain order; after 501 pushes it is 1, and i =
  // 499 wraps to slot 0, the newest.
  for (size_t i = 0; i < lines_.size(); i++) out.push_back(lines_[(oldest_ + i) % lines_.size()]);
  return out;
}

std::string LogRing::Joined() const {
  auto lines = Lines();
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string HelperLog::Path() const { return folder_.empty() ? std::string() : folder_ + "/helper.log"; }

void HelperLog::Append(const std::string& message) const {
  if (folder_.empty()) return;
  std::string path = Path();
  struct stat st{};
  // Checked before the write, so the file can pass the limit by one line before the next call
  // drops it.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kHelperLogLimit) ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = std::to_string(UnixMillis()) + " " + message + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string ExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without an error, so a completely full buffer counts as cut off.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace nimbra::helper
