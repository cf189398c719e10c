// helper: starts and stops the core on behalf of the desktop program over a
// loopback HTTP interface, and hands the core the rights of its own account.
#include <pwd.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/task/spawn.h"
#include "helper/src/service/frame.h"

namespace nimbra::helper {
extern const char kExpectedCoreSha256[];  // generated from the built core
}

namespace {

using namespace nimbra::helper;

const HelperLog* g_log = nullptr;

// In place of a panic hook: an exception nobody catches, or one escaping a
// task, leaves one line in helper.log.
[[noreturn]] void OnTerminate() {
  std::string what = "uncaught exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what += ": ";
      what += x.what();
    } catch (...) {
    }
  } else {
    what = "terminate called";
  }
  if (g_log) g_log->Append("[helper] panic: " + what);
  std::abort();
}

bool ParseUint(const char* text, uint64_t max, uint64_t& out) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && out <= max;
}

// A setting the helper cannot start with; the service file does not restart
// on this code, as a restart would fail the same way.
constexpr int kBadSetting = 2;

int Usage(const std::string& what) {
  std::fprintf(stderr, "Error: %s\n", what.c_str());
  return kBadSetting;
}

}  // namespace

int main() {
  static const HelperLog log(ExecutableFolder());
  g_log = &log;
  std::set_terminate(OnTerminate);
  nimbra::task::SetFaultHook([](std::string_view task, std::string_view what) {
    log.Append("[helper] panic: task " + std::string(task) + ": " + std::string(what));
  });
  ::signal(SIGPIPE, SIG_IGN);

  ServeSettings serve;
  // Tests run the helper on a port of their own; installations never set this.
  if (const char* p = std::getenv("NIMBRA_HELPER_TEST_PORT"); p && *p) {
    uint64_t v = 0;
    if (!ParseUint(p, 65535, v) || v == 0) return Usage("NIMBRA_HELPER_TEST_PORT is not a port: " + std::string(p));
    serve.port = static_cast<uint16_t>(v);
  }
  // The service's allowed-user setting: a user name or a numeric id. Without
  // it every local user could start a core with the helper's rights, so the
  // helper does not start.
  const char* u = std::getenv("NIMBRA_HELPER_ALLOWED_USER");
  if (!u || !*u) {
    const std::string why =
        "NIMBRA_HELPER_ALLOWED_USER is not set: set it to the desktop user's name or id "
        "(systemctl edit NimbraHelperService); the helper does not start without it";
    log.Append("[helper] " + why);
    return Usage(why);
  }
  uint64_t uid = 0;
  if (ParseUint(u, 0xFFFFFFFEu, uid)) {
    serve.allowed_uid = static_cast<uint32_t>(uid);
  } else if (const passwd* pw = ::getpwnam(u)) {
    serve.allowed_uid = pw->pw_uid;
  } else {
    return Usage("NIMBRA_HELPER_ALLOWED_USER names no user: " + std::string(u));
  }

  auto ring = std::make_shared<LogRing>();
  // Lives to the end of the process: reader threads and late requests may
  // still reach it while the process exits.
  auto* core = new CoreControl({.folder = ExecutableFolder(), .expected_sha256 = kExpectedCoreSha256}, ring);
  const char* notify = std::getenv("NOTIFY_SOCKET");
  NotifySink status(notify ? notify : "");
  uint32_t code = RunHelperService({.status = status, .core = *core, .log = log, .serve = serve});
  core->KillCore();
  std::fflush(nullptr);
  std::_Exit(static_cast<int>(code));  // worker threads are not joined
}
