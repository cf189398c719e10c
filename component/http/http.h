// The one function through which the core's own HTTP requests go (data files,
// provider content, updates). Each call has its own client: nothing is shared
// between calls but the default user agent and the installed dial and TLS
// hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/task/context.h"

namespace nimbra::http {

// The body was longer than the caller's limit; nothing of it is returned.
inline const ErrorKind ErrBodyTooLarge{"response body exceeds size limit"};
inline const ErrorKind ErrTooManyRedirects{"stopped after 10 redirects"};
// An https location with no TLS client installed (SetTlsClient).
inline const ErrorKind ErrNoTls{"https is not available: no TLS client installed"};

// Header names in canonical form ("content-type" -> "Content-Type") mapped
// to their values in the order given.
using Header = std::map<std::string, std::vector<std::string>>;
std::string CanonicalHeaderKey(std::string_view name);

// The URL as logs and error texts name it, in its wire encoding: the user
// information whole (a user name may be the token), the values of its query
// and path segments that read as tokens (where subscription links keep
// their keys) show as "xxxxx"; scheme, host, port, the rest of the path and
// the fragment stay for the reader. Any text is read, a link without its
// scheme or with a raw "#", "?" or "/" in its password included.
std::string Redacted(std::string_view url);

struct Response {
  int status = 0;
  std::string reason;  // the reason phrase as sent
  Header header;
  std::string body;
  std::string url;  // the location that answered, after redirects

  // "404 Not Found": the code, a blank and the reason phrase.
  std::string Status() const;
  // The first value of a header (any case), "" when absent.
  std::string Get(std::string_view name) const;
};

// Opens a stream to host:port. `special_proxy` names the proxy that must
// carry it (empty: the rules decide).
using DialFunc = std::function<Task<Result<net::ConnPtr>>(task::Context ctx, std::string host, uint16_t port,
                                                          std::string special_proxy)>;
// Wraps a connected stream in TLS for `server_name`.
using TlsClientFunc = std::function<Task<Result<net::ConnPtr>>(task::Context ctx, net::ConnPtr conn,
                                                               std::string server_name, bool zero_trust)>;

struct CAOption {
  bool zero_trust = false;  // verify against the built-in authorities only
};

struct Option {
  std::string special_proxy;
  CAOption ca_option;
  // Body bytes accepted; 0 or less: no limit. A longer body fails with
  // ErrBodyTooLarge (never handed back cut off).
  int64_t body_limit = 0;
  DialFunc dial;  // empty: the process-wide dialer
  // Receives the final response's body piece by piece as it arrives (the
  // response then carries no body); a failure ends the exchange with it.
  std::function<Result<>(std::string_view)> body_sink;
};
using OptionFunc = std::function<void(Option&)>;

OptionFunc WithSpecialProxy(std::string name);
OptionFunc WithCAOption(CAOption ca);
OptionFunc WithBodyLimit(int64_t limit);
OptionFunc WithDialer(DialFunc dial);
OptionFunc WithBodySink(std::function<Result<>(std::string_view)> sink);

// The default "User-Agent"; empty until a profile sets it.
void SetUA(std::string ua);
std::string UA();

// Process-wide hooks: the tunnel installs its inner-connection entry (which
// falls back to a direct dial itself while it takes no inner connections);
// the TLS package installs its client. Until then requests dial directly and
// https fails with ErrNoTls.
void SetDialer(DialFunc dial);
void SetTlsClient(TlsClientFunc tls);
// The direct dial: resolves the host and connects with a kernel socket.
Task<Result<net::ConnPtr>> DialDirect(task::Context ctx, std::string host, uint16_t port);

// Sends one request and returns the whole response. Redirects are followed
// (at most 10); Basic credentials from the URL's user information are sent,
// and every credential header is dropped when a redirect moves to another
// host or from https to http. The context bounds the whole exchange. The
// status is not examined. A connection that ends before a complete status
// line and header is a failure (ErrUnexpectedEOF), never an empty answer.
Task<Result<Response>> HttpRequest(task::Context ctx, std::string url, std::string method, Header header = {},
                                   std::optional<std::string> body = std::nullopt,
                                   std::vector<OptionFunc> options = {});

}  // namespace nimbra::http
