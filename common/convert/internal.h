// Pieces shared by the converter's translation units; not for other packages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"
#include "common/yaml/node.h"

namespace nimbra::convert::detail {

// ---- base64 (RFC 4648); every decoder skips CR and LF ----
enum class B64 { StdPadded, StdRaw, UrlPadded, UrlRaw };
std::optional<std::string> DecodeB64(std::string_view text, B64 how);
// The decoding of whole bodies: standard unpadded, then standard padded.
std::optional<std::string> DecodeBody(std::string_view text);
// "+" -> "-", "/" -> "_".
std::string URLSafe(std::string_view text);

// ---- URLs, read the way subscription links are written ----
// Query values keyed by name; std::map keeps the keys sorted for Encode().
using Values = std::map<std::string, std::vector<std::string>>;

// Splits at "&", then at the first "="; "+" is a space. A pair holding ";" or
// a bad escape is dropped; `ok` tells whether any was.
Values ParseQuery(std::string_view raw, bool* ok = nullptr);
// Sorted keys, each pair query-escaped.
std::string EncodeQuery(const Values& v);
const std::string& Get(const Values& v, std::string_view key);

enum class Escape { Host, Zone, Path, UserPassword, Password, QueryComponent, Fragment };
std::string EscapeText(std::string_view s, Escape mode);

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;
  bool has_authority = false;
  bool has_user = false;
  bool has_password = false;
  std::string username, password;  // decoded
  std::string host;                // decoded host with its port, brackets kept
  std::string path, raw_path;      // decoded; the original text when it differs
  bool force_query = false;
  std::string raw_query;
  std::string fragment, raw_fragment;

  std::string Hostname() const;
  std::string Port() const;
  Values Query() const { return ParseQuery(raw_query); }
  // The user name and, when a password is set, ":" and the password, escaped.
  std::string UserInfoText() const;
  // Re-serialised form (used for rewritten WebSocket paths).
  std::string String() const;
};

Result<URL> ParseURL(std::string_view raw);

// "1", "t", "T", "TRUE", "true", "True" are true; anything else is false.
bool ParseBool(std::string_view s);
// Splits at every ",", pieces untrimmed.
yaml::Node SplitList(std::string_view s);
// A signed decimal that fits 64 bits; the error text of a failed parse.
Result<int64_t> Atoi(std::string_view s);
std::string Lower(std::string_view s);

// ---- names ----
using Registry = std::unordered_map<std::string, int>;
std::string UniqueName(Registry& names, const std::string& name);

// ---- mapping helpers ----
inline yaml::Node Str(std::string_view s) { return yaml::Node::String(std::string(s)); }
inline void SetStr(yaml::Mapping& m, std::string key, std::string_view v) { m.Set(std::move(key), Str(v)); }
inline void SetBool(yaml::Mapping& m, std::string key, bool v) { m.Set(std::move(key), yaml::Node::Bool(v)); }

// A JSON value as the subscription's JSON reader gives it: every number is a
// 64-bit floating-point value, objects keep their member order.
yaml::Node FromJsonValue(const boost::json::value& v);

// ---- the Shadowsocks method check ----
bool ShadowsocksMethodAccepts(std::string_view method, std::string_view password);

// ---- vless / vmess ----
// The line's mapping, or why the line is dropped.
Result<yaml::Node> ConvertVLess(Registry& names, std::string_view line);
Result<yaml::Node> ConvertVMess(Registry& names, std::string_view line, std::string_view rest);

// The link as a log may show it: scheme, host, port, path and name, never
// its user info or query (where passwords ride), and no authority that may
// be an encoded link with its secrets.
std::string LinkForLog(std::string_view line);
// Logs, once, that `line` was skipped and why.
void WarnDropped(const Error& e, std::string_view line);

}  // namespace nimbra::convert::detail
