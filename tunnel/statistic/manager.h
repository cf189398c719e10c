// Traffic statistics: the process-wide byte counters (this second, last
// second, total; all traffic and proxied traffic only) and the table of live
// connections with their published records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/uuid.h"
#include "common/xsync/map.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace nimbra::json {
class Writer;
}

namespace nimbra::statistic {

// The published record of one connection.
struct TrackerInfo {
  utils::UUID UUID;
  constant::MetadataPtr Metadata;
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;
  std::string RulePayload;

  void WriteJSON(json::Writer& w) const;
  std::string MarshalJSON() const;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const constant::ProxyAdapter& a) = 0;
  virtual const constant::Chain& Chains() const = 0;
  // Leaves the manager, then closes the wrapped connection.
  virtual Result<> Close() = 0;
  // The UUID's canonical text.
  virtual const std::string& ID() const = 0;
  virtual const TrackerInfoPtr& Info() const = 0;
  virtual const constant::Chain& ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
  // The JSON form is the record's.
  std::string MarshalJSON() const { return Info()->MarshalJSON(); }
};
using TrackerPtr = std::shared_ptr<Tracker>;

struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<TrackerInfoPtr> Connections;  // empty: JSON null
  uint64_t Memory = 0;
  std::string MarshalJSON() const;
};

// Called with every tracker as it joins, before it is visible in the table.
using NotifyFunc = std::function<void(const TrackerPtr&)>;

class Manager {
 public:
  Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Join(const TrackerPtr& t);
  void Leave(const Tracker& t);
  TrackerPtr Get(const std::string& id);
  // Visits every tracked connection until visit gives false; visit may close
  // the tracker it is given.
  void Range(const std::function<bool(const TrackerPtr&)>& visit);

  // (upload, download) of the last complete second.
  std::pair<int64_t, int64_t> Now() const { return NowTraffic(false); }
  std::pair<int64_t, int64_t> NowTraffic(bool only_proxy) const;
  std::pair<int64_t, int64_t> Total() const { return TotalTraffic(false); }
  std::pair<int64_t, int64_t> TotalTraffic(bool only_proxy) const;

  statistic::Snapshot Snapshot();
  // Asks the system for this process's resident memory; the previous figure
  // when that fails.
  uint64_t Memory();
  void ResetStatistic();

  // Adds n bytes of one direction for a connection whose chain is `chain`:
  // proxied unless its innermost adapter is DIRECT.
  void PushUploaded(int64_t n, const constant::Chain& chain);
  void PushDownloaded(int64_t n, const constant::Chain& chain);

  // One turn of the second: the temp counters move to the last-second ones.
  void Tick();

  // The hook of the request channel; empty until installed.
  void SetConnectionNotify(NotifyFunc fn);

 private:
  struct Counters {
    std::atomic<int64_t> temp{0}, blip{0}, total{0};
  };
  static void Add(Counters& c, int64_t n) {
    c.temp.fetch_add(n, std::memory_order_relaxed);
    c.total.fetch_add(n, std::memory_order_relaxed);
  }

  xsync::Map<std::string, TrackerPtr> connections_;
  Counters upload_, download_, proxy_upload_, proxy_download_;
  std::atomic<uint64_t> memory_{0};
  mutable std::mutex notify_mu_;
  NotifyFunc notify_;
};

// The process-wide manager; its once-a-second ticker starts with it.
Manager& DefaultManager();

// Resident memory of this process in bytes, from /proc/self/statm.
Result<uint64_t> ResidentMemory();

}  // namespace nimbra::statistic
