// The NTP service: a periodic SNTP query that keeps the process-wide clock
// offset (ntp/clock.h) and optionally writes the server's time into the
// system clock. At most one service runs at a time (ReCreateNTPService).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/task/context.h"
#include "common/task/sync.h"
#include "ntp/ntp/sntp.h"

namespace nimbra::ntp {

// Logging seam until the engine log exists: it installs a hook here. Without
// one, warnings and errors go to standard error.
enum class LogLevel { kDebug, kInfo, kWarning, kError };
using LogHook = std::function<void(LogLevel, std::string_view)>;
void SetLogHook(LogHook hook);

// Opens a UDP association to host:port (the host an IP literal or a name).
using PacketDialer =
    std::function<Task<Result<UdpAssociation>>(task::Context ctx, std::string host, uint16_t port)>;
// Straight from this host: the name resolved by the system, a UDP socket
// bound to the unspecified address of the peer's family.
PacketDialer DirectDialer();
// Seam for the tunnel: makes the dialer through a named proxy (looked up at
// each dial). Until one is installed a proxy name fails every dial with
// "proxyName[<name>] not found".
using ProxyDialerFactory = std::function<PacketDialer(std::string proxy_name)>;
void SetProxyDialerFactory(ProxyDialerFactory factory);

using ClockWriter = std::function<Result<>(SysTime)>;

struct ServiceOptions {
  std::string host;
  uint16_t port = 123;
  PacketDialer dialer;  // empty: DirectDialer()
  std::chrono::nanoseconds period = std::chrono::minutes(30);
  bool sync_system_time = false;
  std::chrono::nanoseconds exchange_timeout = std::chrono::seconds(5);
  ClockWriter write_clock;  // empty: SetSystemTime
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(ServiceOptions opts);

  // Logs the start and begins the update loop in a task on `ex`.
  void Start(const Executor& ex);
  // Logs the stop and ends the context; the loop then ends by itself.
  void Stop();
  // Completes when the loop has ended (at once when it never started).
  Task<void> Wait() const;
  bool Finished() const { return finished_.IsSet(); }
  bool SyncSystemTime() const { return sync_.load(); }

 private:
  explicit Service(ServiceOptions opts);
  static Task<void> Loop(std::shared_ptr<Service> self);
  Task<Result<>> Update();
  Task<Result<QueryResult>> Attempt();

  ServiceOptions opts_;
  task::Context ctx_;
  task::CancelFunc cancel_;
  std::atomic<bool> sync_;
  std::atomic<bool> started_{false};
  uint64_t owner_ = 0;  // offset ownership, claimed at Start
  task::Event finished_;
};

// Replaces the running service by a new one for `server` ("host:port", an
// IPv6 host in brackets) every `interval_minutes`, or only stops it when the
// server is empty or the interval not above 0.
void ReCreateNTPService(std::string_view server, int64_t interval_minutes, std::string_view dialer_proxy,
                        bool write_to_system);

// A span in the compact form of hours, minutes and seconds ("1.5s", "350ms",
// "1h2m3s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace nimbra::ntp
