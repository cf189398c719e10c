// POST /upgrade and /upgrade/ui: the core and web-UI updaters.
#include "component/updater/ui.h"
#include "hub/route/router.h"
#include "log/log.h"

#ifndef NIMBRA_UPDATE_PUBLIC_KEY
#define NIMBRA_UPDATE_PUBLIC_KEY ""
#endif

namespace nimbra::route {

namespace {

// Downloaded code never runs unchecked: a release must carry an Ed25519
// signature by the key this build was made with, and a build without one
// cannot update itself.
Task<void> UpgradeCore(Request&, ResponseWriter& w) {
  log::Print(log::LogLevel::INFO, "start update");
  if (std::string_view(NIMBRA_UPDATE_PUBLIC_KEY).empty()) {
    log::Print(log::LogLevel::WARNING, "core update needs a verification key");
    ReplyError(w, 500, "core update needs a verification key");
    co_return;
  }
  ReplyError(w, 500, "core update: no release channel is available to this build");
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
