#include "tunnel/statistic/manager.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>

#include "common/json/json.h"
#include "common/net/tcp.h"
#include "common/pool/upkeep.h"
#include "common/task/blocking.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/xsync/epoch.h"

namespace nimbra::statistic {

void TrackerInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  char id[36];
  UUID.Format(id);
  w.Key("id").String(std::string_view(id, sizeof id));
  w.Key("metadata");
  if (Metadata) Metadata->WriteJSON(w);
  else w.Null();
  w.Key("upload").Int(UploadTotal.load(std::memory_order_relaxed));
  w.Key("download").Int(DownloadTotal.load(std::memory_order_relaxed));
  w.Key("start").Time(Start);
  w.Key("chains").Strings(&Chain);
  w.Key("providerChains").Strings(&ProviderChain);
  w.Key("rule").String(Rule);
  w.Key("rulePayload").String(RulePayload);
  w.EndObject();
}

std::string TrackerInfo::MarshalJSON() const {
  json::Writer w;
  WriteJSON(w);
  return w.Take();
}

std::string Snapshot::MarshalJSON() const {
  json::Writer w;
  // A record is about 660 bytes: one allocation for the whole reply.
  w.Reserve(128 + Connections.size() * 768);
  w.BeginObject();
  w.Key("downloadTotal").Int(DownloadTotal);
  w.Key("uploadTotal").Int(UploadTotal);
  w.Key("connections");
  if (Connections.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : Connections) c->WriteJSON(w);
    w.EndArray();
  }
  w.Key("memory").Uint(Memory);
  w.EndObject();
  return w.Take();
}

Manager::Manager() = default;

void Manager::Join(const TrackerPtr& t) {
  NotifyFunc notify;
  {
    std::lock_guard lock(notify_mu_);
    notify = notify_;
  }
  if (notify) notify(t);
  connections_.Store(t->ID(), t);
}

void Manager::Leave(const Tracker& t) { (void)connections_.LoadAndDelete(t.ID()); }

TrackerPtr Manager::Get(const std::string& id) { return connections_.Load(id).first; }

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) {
  connections_.Range([&](const std::string&, const TrackerPtr& t) { return visit(t); });
}

std::pair<int64_t, int64_t> Manager::NowTraffic(bool only_proxy) const {
  const auto& up = only_proxy ? proxy_upload_ : upload_;
  const auto& down = only_proxy ? proxy_download_ : download_;
  return {up.blip.load(std::memory_order_relaxed), down.blip.load(std::memory_order_relaxed)};
}

std::pair<int64_t, int64_t> Manager::TotalTraffic(bool only_proxy) const {
  const auto& up = only_proxy ? proxy_upload_ : upload_;
  const auto& down = only_proxy ? proxy_download_ : download_;
  return {up.total.load(std::memory_order_relaxed), down.total.load(std::memory_order_relaxed)};
}

statistic::Snapshot Manager::Snapshot() {
  statistic::Snapshot s;
  s.Connections.reserve(static_cast<size_t>(std::max<int64_t>(connections_.Size(), 0)));
  Range([&](const TrackerPtr& t) {
    s.Connections.push_back(t->Info());
    return true;
  });
  s.UploadTotal = upload_.total.load(std::memory_order_relaxed);
  s.DownloadTotal = download_.total.load(std::memory_order_relaxed);
  s.Memory = memory_.load(std::memory_order_relaxed);
  return s;
}

Result<uint64_t> ResidentMemory() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return Fail(Error::FromErrno(errno, "open /proc/self/statm"));
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return Failf("unexpected /proc/self/statm");
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t Manager::Memory() {
  if (auto m = ResidentMemory()) memory_.store(*m, std::memory_order_relaxed);
  return memory_.load(std::memory_order_relaxed);
}

void Manager::ResetStatistic() {
  for (auto* c : {&upload_, &download_, &proxy_upload_, &proxy_download_}) {
    c->temp.store(0, std::memory_order_relaxed);
    c->blip.store(0, std::memory_order_relaxed);
    c->total.store(0, std::memory_order_relaxed);
  }
}

void Manager::PushUploaded(int64_t n, const constant::Chain& chain) {
  if (chain.Last() != "DIRECT") Add(proxy_upload_, n);
  Add(upload_, n);
}

void Manager::PushDownloaded(int64_t n, const constant::Chain& chain) {
  if (chain.Last() != "DIRECT") Add(proxy_download_, n);
  Add(download_, n);
}

void Manager::Tick() {
  for (auto* c : {&upload_, &download_, &proxy_upload_, &proxy_download_})
    c->blip.store(c->temp.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

void Manager::SetConnectionNotify(NotifyFunc fn) {
  std::lock_guard lock(notify_mu_);
  notify_ = std::move(fn);
}

namespace {
// Pooled buffers that stayed idle for a whole second go back to the heap,
// and the heap's free pages to the system (the steady trim threshold gives
// back only a heap's top, and only past 64 MiB): once the buffers freed add
// up to a few megabytes, and every ten seconds once the resident size stands
// well above where the last trim left it (what the rest of the engine freed:
// frames, sockets, tables). On the blocking pool: the walk over the arenas
// can be long.
void TrimPool() {
  constexpr size_t kReturnAfter = size_t(8) << 20;
  constexpr uint64_t kGrownBy = uint64_t(16) << 20;
  static std::atomic<size_t> freed{0};
  static std::atomic<uint64_t> ticks{0};
  static std::atomic<uint64_t> resident_after_trim{0};
  freed.fetch_add(pool::Trim(), std::memory_order_relaxed);
  bool trim = freed.load(std::memory_order_relaxed) >= kReturnAfter;
  if (!trim && ticks.fetch_add(1, std::memory_order_relaxed) % 10 == 9) {
    auto rss = ResidentMemory();
    trim = rss && *rss >= resident_after_trim.load(std::memory_order_relaxed) + kGrownBy;
  }
  if (!trim) return;
  freed.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
  if (auto rss = ResidentMemory()) resident_after_trim.store(*rss, std::memory_order_relaxed);
}

Task<void> Ticker(Manager* m) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return;
    m->Tick();
    // The table frees an ended connection's entry (and with it the
    // connection's objects and the outbound they keep) by epoch
    // reclamation, which a quiet worker never reaches on its own.
    xsync::epoch::Reclaim();
    auto& workers = task::Workers();
    for (size_t i = 0; i < workers.Size(); ++i)
      asio::post(workers.At(i), [] {
        xsync::epoch::Reclaim();
        net::SweepDeadlines();
        pool::TrimThreadCache();
      });
    asio::post(task::BlockingExecutor(), TrimPool);
  }
}
}  // namespace

Manager& DefaultManager() {
  static Manager* m = [] {
    auto* mgr = new Manager();  // lives to the end of the process with its ticker
    task::Spawn(task::TimerExecutor(), Ticker(mgr), "statistic ticker");
    return mgr;
  }();
  return *m;
}

}  // namespace nimbra::statistic
