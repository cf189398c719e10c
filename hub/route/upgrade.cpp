// POST /upgrade and /upgrade/ui: the core and web-UI updaters.
#include "component/updater/core.h"
#include "component/updater/ui.h"
#include "hub/route/router.h"
#include "log/log.h"

namespace nimbra::route {

namespace {

// The updater installs only a package signed with the build's key, and a
// build without one refuses (see component/updater/core.h).
Task<void> UpgradeCore(Request& req, ResponseWriter& w) {
  log::Print(log::LogLevel::INFO, "start update");
  auto path = ExecutablePath();
  if (!path) {
    ReplyError(w, 500, "getting path: " + path.error().Message());
    co_return;
  }
  auto r = co_await updater::DefaultCoreUpdater().Update(*path, req.Query("channel"), req.Query("force") == "true");
  if (!r) {
    log::Print(log::LogLevel::WARNING, r.error().Message());
    ReplyError(w, 500, r.error().Message());
    co_return;
  }
  co_await ReplyOkAndRestart(w, *path);
}

Task<void> UpdateUI(Request&, ResponseWriter& w) {
  auto ui = updater::CurrentUI();
  if (!ui) {
    ReplyError(w, 500, "no web UI is configured");
    co_return;
  }
  auto r = co_await ui->DownloadUI();
  if (!r) {
    log::Print(log::LogLevel::WARNING, r.error().Message());
    ReplyError(w, 500, r.error().Message());
    co_return;
  }
  ReplyJson(w, 200, R"({"status":"ok"})");
}

}  // namespace

void AddUpgradeRoutes(Router& r) {
  r.Handle("POST", "/upgrade", UpgradeCore);
  r.Handle("POST", "/upgrade/ui", UpdateUI);
}

}  // namespace nimbra::route
