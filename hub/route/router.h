// Inside the controller: the router, authentication, cross-origin layer and
// the route groups each file of this package contributes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hub/route/http.h"
#include "hub/route/route.h"

namespace nimbra::route {

// Equal lengths and equal bytes, the bytes compared in constant time.
bool SafeEqual(std::string_view a, std::string_view b);

// Whether `origin` is allowed by the list (case ignored).
bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin);

// A loopback name ("localhost", "*.localhost") or address in a Host header.
bool LoopbackHost(std::string_view host);

// Why a request must not reach the routes, checked before anything else:
// on an `open` (secret-less) TCP or TLS endpoint a Host that is not
// loopback; a WebSocket upgrade or a non-safe method from an Origin that is
// neither allowed nor the endpoint itself.
std::optional<std::string_view> Refusal(const Cors& cors, bool open, const Request& req);

// A cross-origin preflight (OPTIONS with an Origin and the method asked for).
bool IsPreflight(const Request& req);
// Answers a preflight itself (true) or adds the headers of an actual request.
bool ApplyCors(const Cors& cors, const Request& req, ResponseWriter& w);

// Whether the request carries the secret (the WebSocket "token" query first).
bool Authorized(const Request& req, std::string_view secret);

class Router {
 public:
  // Patterns: "/a/{name}/b" (a parameter is one non-empty segment) and
  // "/ui/*" (the rest of the path, possibly empty). A fixed segment wins over
  // a parameter, a parameter over the rest.
  void Handle(std::string method, std::string pattern, Handler h, bool auth = true);
  // Every method under `prefix` (itself and below).
  void Mount(std::string prefix, Handler h, bool auth);

  std::string secret;
  Cors cors;

  Task<void> Serve(Request& req, ResponseWriter& w) const;
  // The verdict on a request head, before its body is read: a refusal that
  // Serve would give whatever the body (the Host or Origin refused, a route
  // that needs the secret asked without it) is written into w.
  Admission Admit(const Request& req, ResponseWriter& w) const;

 private:
  struct Route {
    std::string method;  // "" any
    std::vector<std::string> segs;
    bool rest = false;
    bool auth = true;
    Handler h;
  };
  const Route* Match(const std::vector<std::string>& segs, std::string_view method, std::set<std::string>& allow,
                     bool& any_path) const;
  std::vector<Route> routes_;
};

// JSON helpers of the reply conventions.
void ReplyJson(ResponseWriter& w, int code, std::string json_text);
void ReplyError(ResponseWriter& w, int code, std::string_view message);

// The full path of the running executable.
Result<std::string> ExecutablePath();

// Shuts the engine down, starts `path` with this process's arguments and
// ends this process; the first call only.
void RestartExecutable(const std::string& path);
// Answers {"status":"ok"}, flushed and closed, then restarts into `path`.
Task<void> ReplyOkAndRestart(ResponseWriter& w, std::string path);

// The route groups.
void AddFrameRoutes(Router& r);
void AddDebugRoutes(Router& r);
void AddApiRoutes(Router& r);  // configs, proxies, groups, providers, rules, connections, dns, cache, storage
void AddUpgradeRoutes(Router& r);
void AddUIRoutes(Router& r, std::string folder);
void AddDohRoute(Router& r, std::string path);

}  // namespace nimbra::route
