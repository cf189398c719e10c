// The service status reports and where they go. The fields are those a
// service manager receives; on Linux the sink speaks systemd's notify
// protocol, and tests record the sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::helper {

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceAcceptStop = 1;

struct ServiceStatus {
  uint32_t service_type = kServiceWin32OwnProcess;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

ServiceStatus StartPendingStatus();
ServiceStatus RunningStatus();
ServiceStatus StopPendingStatus();
ServiceStatus StoppedStatus(uint32_t exit_code);

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual Result<> Report(const ServiceStatus& status) = 0;
};

// systemd's notify socket ($NOTIFY_SOCKET, a datagram socket path or an
// abstract name starting with "@"); without it every report succeeds
// silently, as a foreground process has no manager to tell.
class NotifySink : public StatusSink {
 public:
  explicit NotifySink(std::string socket_path);
  Result<> Report(const ServiceStatus& status) override;
  // The notify message for one report.
  static std::string Message(const ServiceStatus& status);

 private:
  std::string path_;
};

// Keeps every report, for tests.
class RecordingSink : public StatusSink {
 public:
  Result<> Report(const ServiceStatus& status) override;
  std::vector<ServiceStatus> Reports() const;

 private:
  mutable std::mutex mu_;
  std::vector<ServiceStatus> reports_;
};

}  // namespace nimbra::helper
