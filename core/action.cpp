// Handlers of the request channel that belong to the core's main package:
// initialisation, log forwarding, memory release and the crash method.
#include "core/action.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include "common/json/parse.h"
#include "common/net/tcp.h"
#include "common/pool/upkeep.h"
#include "common/task/on.h"
#include "common/task/runtime.h"
#include "component/geodata/env/env.h"
#include "constant/path.h"
#include "core/config_actions.h"
#include "core/handlers.h"
#include "core/server.h"
#include "core/state.h"
#include "log/log.h"

namespace nimbra::core {

namespace {

// All three fields are checked before any state changes, so a rejected request leaves the home
// directory, version and key as they were. Missing and null fields are accepted and become an
// empty path, version 0 and an empty key.
Task<void> HandleInitCorvell(RequestPtr req) {
  std::string text = req->DataText();
  co_await GetStateLock().Lock();
  // Releases the state lock on the early co_return as well as at the normal end.
  struct Unlock {
    ~Unlock() { GetStateLock().Unlock(); }
  } unlock;
  boost::system::error_code ec;
  boost::json::value v = json::Parse(text, ec);
  // Gives null for a failed parse, a non-object or a missing key. The pointer looks into v, so it
  // is valid only while v lives unchanged.
  auto field = [&](std::string_view k) -> const boost::json::value* {
    if (ec || !v.is_object()) return nullptr;
    auto it = v.as_object().find(k);
    return it == v.as_object().end() ? nullptr : &it->value();
  };
  bool ok = !ec && v.is_object();
  const auto* home = field("home-dir");
  const auto* version = field("version");
  const auto* key = field("key");
  if (ok && home && !home->is_string() && !home->is_null()) ok = false;
  if (ok && version && !version->is_int64() && !version->is_uint64() && !version->is_null()) ok = false;
  if (ok && key && !key->is_string() && !key->is_null()) ok = false;
  if (!ok) {
    req->Success(false);
    co_return;
  }
  constant::Paths().SetHomeDir(home && home->is_string() ? std::string_view(home->get_string()) : std::string_view());
  // The data-file readers look for their files in the same home directory.
  geodata::env::SetHomeDir(constant::Paths().HomeDir());
  State().version = version && version->is_int64() ? version->get_int64() : 0;
  SetLocalKey(key && key->is_string() ? std::string_view(key->get_string()) : std::string_view());
  // Set last because HandleGetIsInit reads the flag without taking the state lock: once it reads
  // true, the values above are already stored.
  State().is_init = true;
  req->Success(true);
}

Task<void> HandleGetIsInit(RequestPtr req) {
  req->Success(State().is_init.load());
  co_return;
}

Task<void> HandleForceGc(RequestPtr req) {
  co_await ForceGc();
  req->Success(true);
}

std::mutex g_log_mu;  // guards only the exchange of the subscription
log::SubscriptionPtr g_log_sub;

// Returns the previous subscription, so concurrent start and stop requests can never both receive
// the same one. The caller unsubscribes it after the mutex is released.
log::SubscriptionPtr ExchangeLogSubscription(log::SubscriptionPtr next) {
  std::lock_guard lock(g_log_mu);
  std::swap(g_log_sub, next);
  return next;
}

Task<void> ForwardLog(log::SubscriptionPtr sub) {
  for (;;) {
    auto ev = co_await sub->Receive();
    if (!ev) co_return;
    // The level is read again for each event, so a change applies without a new subscription.
    // SILENT has its own test and suppresses everything, whatever the event's level.
    if (ev->LogLevel < log::Level() || log::Level() == log::LogLevel::SILENT) continue;
    boost::json::object data;
    data["LogLevel"] = boost::json::string(log::ToString(ev->LogLevel));
    data["Payload"] = boost::json::string(ev->Payload);
    SendMessage("log", std::move(data));
  }
}

Task<void> HandleStartLog(RequestPtr req) {
  // Subscribing before the old subscription is dropped leaves no gap when logging is started
  // twice.
  auto sub = log::Subscribe();
  if (auto old = ExchangeLogSubscription(sub)) log::UnSubscribe(old);
  // ForwardLog takes the pointer by value, so its frame keeps the subscription alive after
  // g_log_sub has moved on.
  SafeGo("logSubscriber", [sub]() -> Task<void> { co_await ForwardLog(sub); }, nullptr);
  req->Success(true);
  co_return;
}

Task<void> HandleStopLog(RequestPtr req) {
  StopLogForwarding();
  req->Success(true);
  co_return;
}

Task<void> HandleCrash(RequestPtr req) {
  req->Success(true);
  // The reply must be flushed here, and stderr below, because _exit ends the process without
  // running destructors or flushing stdio buffers.
  FlushWrites();
  std::fprintf(stderr, "panic: handle invoke crash\n");
  std::fflush(stderr);
  ::_exit(2);
  co_return;
}

Task<void> FlushPoolCache() {
  net::SweepDeadlines();
  pool::FlushThreadCache();
  co_return;
}

}  // namespace

Task<void> ForceGc() {
  log::Print(log::LogLevel::INFO, "[APP] request force GC");
  // Each worker, on its own thread, forgets the deadlines of connections
  // gone (they hold the connections' memory) and hands its cache of pooled
  // buffers over; then every idle buffer, and the heap's free pages, go
  // back to the system.
  auto& workers = task::Workers();
  // Workers are awaited one after another, so their caches have all been handed over before
  // ReleaseIdle runs.
  for (size_t i = 0; i < workers.Size(); ++i) co_await task::On(workers.At(i), FlushPoolCache());
  // Covers the thread this coroutine is running on, which the loop reaches only if it is a worker.
  pool::FlushThreadCache();
  pool::ReleaseIdle();
  ::malloc_trim(0);
}

// Leaves null behind, so a second stop finds nothing to unsubscribe and does nothing.
void StopLogForwarding() {
  if (auto old = ExchangeLogSubscription(nullptr)) log::UnSubscribe(old);
}

// The handlers above have internal linkage, so registering them here is what makes them reachable
// by method name.
void RegisterActions() {
  RegisterMethod("initCorvell", HandleInitCorvell);
  RegisterMethod("getIsInit", HandleGetIsInit);
  RegisterMethod("forceGc", HandleForceGc);
  RegisterMethod("startLog", HandleStartLog);
  RegisterMethod("stopLog", HandleStopLog);
  RegisterMethod("crash", HandleCrash);
  RegisterConfigActions();
  RegisterHandlers();
}

}  // namespace nimbra::core
