// The frame's own routes: greeting, version, the traffic, memory and log
// streams, the debug pages and the static UI folder.
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/json.h"
#include "common/pool/upkeep.h"
#include "hub/route/router.h"
#include "hub/route/websocket.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"

namespace nimbra::route {

namespace {

using namespace std::chrono_literals;

// One stream: a WebSocket (text frames) or an open chunked reply.
class Stream {
 public:
  // False when the handshake failed (its reply stands) or the head could not
  // be written.
  Task<bool> Open(const Request& req, ResponseWriter& w) {
    // A WebSocket request is upgraded and the stream then owns the connection. Any other request
    // gets a 200 whose header and status are set before StartStream, because they can't change
    // once the head is written.
    if (IsWebSocket(req)) {
      auto c = co_await WsUpgrade(req, w);
      if (!c) co_return false;
      ws_ = std::move(*c);
      co_return true;
    }
    w.Set("Content-Type", "application/json");
    w.status = 200;
    // Borrowed, not owned: the ResponseWriter has to outlive this Stream, which holds here because
    // each Stream is a local of the handler that was given w.
    w_ = &w;
    auto r = co_await w.StartStream();
    co_return r.has_value();
  }
  // One JSON line (the line feed is added).
  Task<bool> Send(std::string line) {
    line.push_back('\n');
    Result<> r = Ok();
    if (ws_) {
      r = co_await WsWriteServerText(ws_, line);
    } else {
      r = co_await w_->WriteChunk(line);
    }
    co_return r.has_value();
  }
  ~Stream() {
    // Runs on every way out of a handler, including an exception thrown by a timer wait, so no
    // handler closes the socket itself.
    if (ws_) (void)ws_->Close();
  }

 private:
  // Null means the chunked reply is in use. Send picks its path by this alone, so it may only be
  // called after Open returned true; before that w_ is null as well.
  net::ConnPtr ws_;
  ResponseWriter* w_ = nullptr;
};

Task<void> Hello(Request&, ResponseWriter& w) {
  ReplyJson(w, 200, R"({"hello":"kestrum"})");
  co_return;
}

Task<void> GetVersion(Request&, ResponseWriter& w) {
  json::Writer j;
  j.BeginObject().Key("vantor").Bool(true).Key("version").String(Version()).EndObject();
  ReplyJson(w, 200, j.Take());
  co_return;
}

Task<void> Traffic(Request& req, ResponseWriter& w) {
  Stream s;
  bool open = co_await s.Open(req, w);
  if (!open) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto& m = statistic::DefaultManager();
  for (;;) {
    // The wait comes first, so the first line arrives about a second after opening. The delay is
    // counted anew each round, so the period is one second plus the time the send took. A client
    // that has gone is noticed when Send fails.
    t.expires_after(1s);
    co_await t.async_wait(asio::use_awaitable);
    auto [up, down] = m.Now();
    auto [up_total, down_total] = m.Total();
    json::Writer j;
    j.BeginObject().Key("up").Int(up).Key("down").Int(down).Key("upTotal").Int(up_total).Key("downTotal").Int(down_total);
    j.EndObject();
    bool ok = co_await s.Send(j.Take());
    if (!ok) break;
  }
}

Task<void> Memory(Request& req, ResponseWriter& w) {
  Stream s;
  bool open = co_await s.Open(req, w);
  if (!open) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  // The first line reports inuse as 0 without asking the manager; real figures start with the
  // second, about two seconds in. The oslimit field is 0 in every line.
  bool first = true;
  for (;;) {
    t.expires_after(1s);
    co_await t.async_wait(asio::use_awaitable);
    uint64_t inuse = first ? 0 : statistic::DefaultManager().Memory();
    first = false;
    json::Writer j;
    j.BeginObject().Key("inuse").Uint(inuse).Key("oslimit").Uint(0).EndObject();
    bool ok = co_await s.Send(j.Take());
    if (!ok) break;
  }
}

std::string ClockText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // "23:59:59" needs eight characters plus the terminator, so 16 bytes are enough.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Task<void> GetLogs(Request& req, ResponseWriter& w) {
  std::string level_text = req.Query("level");
  if (level_text.empty()) level_text = "info";
  log::LogLevel level = log::LogLevel::INFO;
  bool known = false;
  // The text must equal a level's ToString exactly, letter case included. An empty level has
  // already become "info"; an unknown one gets a plain 400 while no subscription or stream exists
  // yet.
  for (auto l : {log::LogLevel::DEBUG, log::LogLevel::INFO, log::LogLevel::WARNING, log::LogLevel::ERROR,
                 log::LogLevel::SILENT}) {
    if (log::ToString(l) == level_text) {
      level = l;
      known = true;
    }
  }
  if (!known) {
    ReplyError(w, 400, "Body invalid");
    co_return;
  }
  const bool structured = req.Query("format") == "structured";
  // The subscription's queue is bounded and drops events when full, so a
  // client that cannot keep up never holds the log back. It is taken before
  // the stream opens: the client may act as soon as it sees the answer.
  auto sub = log::Subscribe();
  // Drops the subscription on every exit, also when Open fails. Being declared before the Stream,
  // it is destroyed after it, so the socket closes first.
  struct Unsubscribe {
    log::SubscriptionPtr sub;
    ~Unsubscribe() { log::UnSubscribe(sub); }
  } unsubscribe{sub};
  Stream s;
  bool open = co_await s.Open(req, w);
  if (!open) co_return;
  for (;;) {
    auto ev = co_await sub->Receive();
    if (!ev) break;
    // Skipped events send nothing, so a vanished client goes unnoticed until an event at or above
    // the level arrives.
    if (ev->LogLevel < level) continue;
    std::string type(ev->Type());
    json::Writer j;
    if (structured) {
      // Only this format shortens "warning" to "warn"; the level query still needs the long form.
      // The time is taken when the line is built, not when the event was logged.
      j.BeginObject().Key("time").String(ClockText()).Key("level").String(type == "warning" ? "warn" : type);
      j.Key("message").String(ev->Payload).Key("fields").BeginArray().EndArray().EndObject();
    } else {
      j.BeginObject().Key("type").String(type).Key("payload").String(ev->Payload).EndObject();
    }
    bool ok = co_await s.Send(j.Take());
    if (!ok) break;
  }
}

Task<void> DebugGc(Request&, ResponseWriter& w) {
  // Pools go first: malloc_trim can only give back to the system memory that has already been
  // freed.
  pool::ReleaseIdle();
  ::malloc_trim(0);
  w.status = 200;
  co_return;
}

// The process figures a profiler would show, as far as this platform has them.
Task<void> DebugVars(Request&, ResponseWriter& w) {
  json::Writer j;
  j.BeginObject().Key("memstats").BeginObject().Key("Sys").Uint(statistic::DefaultManager().Memory()).EndObject();
  j.EndObject();
  ReplyJson(w, 200, j.Take());
  co_return;
}

// The match is case-sensitive and uses the last extension: "app.min.js" is JavaScript, "LOGO.PNG"
// falls through to octet-stream. The returned views point at literals, so they outlive the path.
std::string_view ContentType(const std::string& path) {
  auto ext = std::filesystem::path(path).extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".webmanifest") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// 64 MiB, inclusive. The cap bounds memory use, since ServeStatic reads the whole file into the
// reply body.
constexpr uintmax_t kMaxStaticFile = 64 * 1024 * 1024;

// A file of the folder: the cleaned path must stay inside it, also after
// every link is followed.
Task<void> ServeStatic(std::string folder, Request& req, ResponseWriter& w) {
  // Unescaping has to precede the folder check, so that an encoded "%2e%2e" is judged as "..".
  auto rel = PathUnescape(req.Param("*"));
  if (!rel) {
    w.Text(400, "400 bad path\n");
    co_return;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(folder, ec);
  // relative_path strips a leading slash; without it, joining an absolute path would replace root
  // altogether. weakly_canonical accepts a missing tail, so an absent file is turned down further
  // on.
  fs::path target = fs::weakly_canonical(root / fs::path(*rel).relative_path(), ec);
  // With root /srv/ui, /srv/ui/js/a.js gives "js/a.js" and passes, while /srv/ui2/x gives
  // "../ui2/x" and is refused; a plain string prefix test would let that one through. The root
  // itself gives ".".
  auto r = target.lexically_relative(root);
  if (ec || r.empty() || *r.begin() == "..") {
    w.Text(404, "404 page not found\n");
    co_return;
  }
  if (fs::is_directory(target, ec)) target /= "index.html";
  // If file_size fails it returns the largest uintmax_t, which exceeds the cap and so also ends in
  // a 404.
  if (!fs::is_regular_file(target, ec) || fs::file_size(target, ec) > kMaxStaticFile) {
    w.Text(404, "404 page not found\n");
    co_return;
  }
  FILE* f = std::fopen(target.c_str(), "rb");
  if (!f) {
    w.Text(404, "404 page not found\n");
    co_return;
  }
  std::string data;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  w.status = 200;
  w.Set("Content-Type", std::string(ContentType(target.string())));
  w.body = std::move(data);
}

}  // namespace

void AddFrameRoutes(Router& r) {
  r.Handle("GET", "/", Hello);
  r.Handle("GET", "/logs", GetLogs);
  r.Handle("GET", "/traffic", Traffic);
  r.Handle("GET", "/memory", Memory);
  r.Handle("GET", "/version", GetVersion);
}

void AddDebugRoutes(Router& r) {
  r.Handle("PUT", "/debug/gc", DebugGc);
  r.Handle("GET", "/debug/vars", DebugVars);
}

void AddUIRoutes(Router& r, std::string folder) {
  r.Handle("GET", "/ui", [](Request&, ResponseWriter& w) -> Task<void> {
    // The trailing slash matters: relative links in the index page then resolve under /ui/ instead
    // of the server root.
    w.status = 307;
    w.Set("Location", "/ui/");
    co_return;
  }, false);
  // The lambda is no coroutine, it just hands on the task. ServeStatic takes folder by value, so
  // each running request keeps its own copy.
  r.Handle("GET", "/ui/*", [folder](Request& req, ResponseWriter& w) { return ServeStatic(folder, req, w); }, false);
}

}  // namespace nimbra::route
