// The split-HTTP carrier's wire contract, shared by its client and server:
// the settings record and its ranges, where the session id, the sequence
// number and packet payloads travel in a request, the padding that hides
// request sizes, and the browser-like default headers of client requests.
// Pure functions over request records; no I/O, no state beyond the
// process-wide browser versions computed at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/http1/http1.h"

namespace nimbra::xhttp {

inline const ErrorKind ErrInvalidRange{"invalid range"};

// A size, count or delay range; Rand draws anew at each use.
struct Range {
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t Rand() const;
  friend bool operator==(const Range&, const Range&) = default;
};

// "a-b" or "n" (blanks around numbers allowed); an empty or blank text
// parses `def` instead.
Result<Range> ParseRange(std::string_view text, std::string_view def);

struct ReuseConfig {
  std::string MaxConcurrency, MaxConnections, CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
  // (concurrency, connections)
  Result<std::pair<Range, Range>> ResolveManagerConfig() const;
  // (reuse times, request times, reusable seconds)
  Result<std::vector<Range>> ResolveEntryConfig() const;
};

struct Config {
  std::string Host;
  std::string Path;
  std::string Mode;
  std::vector<std::pair<std::string, std::string>> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement, SessionKey, SeqPlacement, SeqKey;
  std::string UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes, ScMinPostsIntervalMs;
  std::shared_ptr<ReuseConfig> Reuse;
  std::shared_ptr<Config> Download;

  std::string NormalizedPath() const;
  std::string NormalizedMode() const;
  std::string GetNormalizedUplinkHTTPMethod() const;
  std::string GetNormalizedSessionPlacement() const;
  std::string GetNormalizedSeqPlacement() const;
  std::string GetNormalizedUplinkDataPlacement() const;
  std::string GetNormalizedSessionKey() const;
  std::string GetNormalizedSeqKey() const;

  Result<Range> GetNormalizedXPaddingBytes() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  Result<Range> GetNormalizedScMaxBufferedPosts() const;
  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<Range> GetNormalizedUplinkChunkSize() const;

  // The mode "auto" stands for: packet-up without REALITY; with it,
  // stream-up when a download leg is set, else stream-one.
  std::string EffectiveMode(bool hasReality) const;
};

// Copies the settings of an option record (the proxy's "xhttp-opts", the
// listener's "xhttp-config") that carry the carrier's own names; the host
// is the caller's.
template <class Opt>
void CopySettings(const Opt& x, Config& c) {
  c.Path = x.Path;
  c.Mode = x.Mode;
  c.XPaddingBytes = x.XPaddingBytes;
  c.XPaddingObfsMode = x.XPaddingObfsMode;
  c.XPaddingKey = x.XPaddingKey;
  c.XPaddingHeader = x.XPaddingHeader;
  c.XPaddingPlacement = x.XPaddingPlacement;
  c.XPaddingMethod = x.XPaddingMethod;
  c.UplinkHTTPMethod = x.UplinkHTTPMethod;
  c.SessionPlacement = x.SessionPlacement;
  c.SessionKey = x.SessionKey;
  c.SeqPlacement = x.SeqPlacement;
  c.SeqKey = x.SeqKey;
  c.UplinkDataPlacement = x.UplinkDataPlacement;
  c.UplinkDataKey = x.UplinkDataKey;
  c.UplinkChunkSize = x.UplinkChunkSize;
  c.ScMaxEachPostBytes = x.ScMaxEachPostBytes;
  if constexpr (requires { x.Headers; })
    for (const auto& [k, v] : x.Headers) c.Headers.emplace_back(k, v);
  if constexpr (requires { x.NoGRPCHeader; }) c.NoGRPCHeader = x.NoGRPCHeader;
  if constexpr (requires { x.ScMinPostsIntervalMs; }) c.ScMinPostsIntervalMs = x.ScMinPostsIntervalMs;
  if constexpr (requires { x.NoSSEHeader; }) c.NoSSEHeader = x.NoSSEHeader;
  if constexpr (requires { x.ScStreamUpServerSecs; }) c.ScStreamUpServerSecs = x.ScStreamUpServerSecs;
  if constexpr (requires { x.ScMaxBufferedPosts; }) c.ScMaxBufferedPosts = x.ScMaxBufferedPosts;
}

// A request as the carrier builds or reads it. The URL is
// "https://" + host + path [+ "?" + query].
struct Request {
  std::string method = "GET";
  std::string host;
  std::string path = "/";
  std::string query;  // encoded, without "?"
  http1::Header header;
  std::string body;       // a packet-up upload's payload
  bool has_body = false;  // the request carries a (streamed or whole) body

  std::string URL() const;
  std::string Target() const { return query.empty() ? path : path + "?" + query; }
};

// Query strings: decoded pairs in order; encoded with keys sorted and values
// percent-encoded.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& q);
// The first value of key in an encoded query ("" when absent).
std::string QueryGet(std::string_view raw, std::string_view key);
// The first cookie of that name in the request's Cookie headers.
std::optional<std::string> CookieGet(const http1::Header& h, std::string_view name);
void AddCookie(http1::Header& h, std::string_view name, std::string_view value);

// --- placement -------------------------------------------------------------

http1::Header GetRequestHeader(const Config& c);
void ApplyMetaToRequest(const Config& c, Request& r, std::string_view session, std::string_view seq);
// stream-one request, stream-up upload or download.
Result<> FillStreamRequest(const Config& c, Request& r, std::string_view session);
inline Result<> FillDownloadRequest(const Config& c, Request& r, std::string_view session) {
  return FillStreamRequest(c, r, session);
}
Result<> FillPacketRequest(const Config& c, Request& r, std::string_view session, std::string_view seq,
                           std::string_view payload);
// (session id, sequence text), each empty when absent; r.path begins with base.
std::pair<std::string, std::string> ExtractMetaFromRequest(const Config& c, const Request& r, std::string_view base);
// The cross-origin answer headers of an accepted request.
void WriteResponseHeader(const Config& c, http1::Header& out, std::string_view method, const http1::Header& req);

// --- padding ---------------------------------------------------------------

struct XPaddingSpec {
  int64_t length = 0;
  std::string placement, key, header, url, method;
};

// The padding of a client request (request) or a server answer: the
// standard placement, or in obfuscation mode the configured one. `url` is
// the request URL a query-in-header placement writes.
XPaddingSpec PaddingSpec(const Config& c, int64_t length, bool request, std::string url = "");

std::string GeneratePadding(std::string_view method, int64_t length);
std::string GenerateTokenishPaddingBase62(int64_t wanted);
// Bytes of the HPACK Huffman encoding of s (RFC 7541), rounded up.
size_t HuffmanLength(std::string_view s);
void ApplyXPaddingToHeader(http1::Header& h, const XPaddingSpec& s);
void ApplyXPaddingToRequest(Request& r, const XPaddingSpec& s);
void ApplyXPaddingToResponse(http1::Header& h, const XPaddingSpec& s);
std::string ExtractXPaddingFromRequest(const Config& c, const Request& r, bool obfs);
bool IsPaddingValid(const Config& c, std::string_view value, int64_t lowest, int64_t highest, std::string_view method);

// --- browser headers ---------------------------------------------------------

// The keyword that imitates this engine's plain HTTP client (no User-Agent).
inline constexpr std::string_view kPlainClientKeyword = "plain";

using SysTime = std::chrono::system_clock::time_point;
// The imitated versions at `now` with skew fraction r in [0, 1).
int ChromeVersionAt(SysTime now, double r);
int FirefoxVersionAt(SysTime now, double r);
std::string SafariVersionAt(SysTime now, double r);
std::string CurlVersionAt(SysTime now, double r);
std::string GetGreasedChUa(int version, std::string_view brand);
void ApplyMasqueradedHeaders(http1::Header& h, std::string_view browser, std::string_view kind);
void TryDefaultHeadersWith(http1::Header& h, std::string_view kind);

// Sets a header under exactly this name (other spellings stay).
void SetExact(http1::Header& h, std::string name, std::string value);

}  // namespace nimbra::xhttp
