/*
 * Builds the status records of the service's life and delivers them through a sink. NotifySink
 * turns a record into text with Message and sends it as one datagram over a socket opened for that
 * report; only the state, exit code and wait hint reach the text. RecordingSink appends records to
 * a vector guarded by a mutex, so they keep the order in which the calls took the lock.
 */
#include "helper/src/service/status.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nimbra::helper {

ServiceStatus StartPendingStatus() { return {.current_state = kServiceStartPending, .check_point = 1, .wait_hint_ms = 10000}; }
ServiceStatus RunningStatus() { return {.current_state = kServiceRunning, .controls_accepted = kServiceAcceptStop}; }
ServiceStatus StopPendingStatus() { return {.current_state = kServiceStopPending, .check_point = 1, .wait_hint_ms = 11500}; }
ServiceStatus StoppedStatus(uint32_t exit_code) { return {.current_state = kServiceStopped, .win32_exit_code = exit_code}; }

NotifySink::NotifySink(std::string socket_path) : path_(std::move(socket_path)) {}

std::string NotifySink::Message(const ServiceStatus& s) {
  std::string state;
  std::string extra;
  switch (s.current_state) {
    case kServiceStartPending: state = "start pending"; break;
    case kServiceRunning: state = "running"; extra = "READY=1\n"; break;
    case kServiceStopPending: state = "stop pending"; extra = "STOPPING=1\n"; break;
    case kServiceStopped: state = "stopped"; break;
    default: state = "state " + std::to_string(s.current_state); break;
  }
  std::string msg = extra + "STATUS=" + state;
  if (s.current_state == kServiceStopped) msg += " exit=" + std::to_string(s.win32_exit_code);
  // Widened before multiplying, as 32 bits would overflow above 4294967 ms. A hint of 10000
  // becomes 10000000 microseconds, and 0 adds no line.
  if (s.wait_hint_ms) msg += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{s.wait_hint_ms} * 1000);
  if (s.current_state == kServiceStopped && s.win32_exit_code) msg += "\nERRNO=" + std::to_string(s.win32_exit_code);
  return msg + "\n";
}

Result<> NotifySink::Report(const ServiceStatus& status) {
  if (path_.empty()) return Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be strictly shorter than sun_path, so that the zeroed addr keeps a terminating
  // NUL after it.
  if (path_.size() >= sizeof addr.sun_path) return Fail(Error::New("notify socket path too long"));
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (path_[0] == '@') addr.sun_path[0] = '\0';
  // The exact length matters for an abstract name, where trailing zero bytes would count as part
  // of the name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "notify socket"));
  std::string msg = Message(status);
  ssize_t n = ::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (n < 0) return Fail(Error::FromErrno(e, "notify " + path_));
  return Ok();
}

Result<> RecordingSink::Report(const ServiceStatus& status) {
  std::lock_guard lock(mu_);
  reports_.push_back(status);
  return Ok();
}

std::vector<ServiceStatus> RecordingSink::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

}  // namespace nimbra::helper
