/*
 * Turns the split-HTTP settings into concrete requests and reads the same data back out of
 * received ones. Range texts are parsed with defaults and drawn at random; session, sequence and
 * payload are then placed in path, query, cookie, header or body. The client builds a request in a
 * fixed order: headers first, then padding, then session and sequence. The Extract functions and
 * IsPaddingValid do the reverse, so both ends must use matching settings. Browser-like default
 * headers come from version numbers computed from the date and drawn once per process.
 */
#include "transport/xhttp/xhttp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <numeric>
#include <random>

#include <fmt/format.h>

namespace nimbra::xhttp {

namespace {

// One generator per thread, so that drawing needs no lock. It serves sizes and version choices;
// the padding characters come from RAND_bytes instead.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Keeps the upper 53 of 64 bits, as many as a double holds exactly, and scales them by 2^-53. The
// result can be 0 but never reaches 1.
double RandFraction() { return static_cast<double>(Rng()() >> 11) * 0x1.0p-53; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view d = s;
  // from_chars does not accept a leading plus, so it is removed first. The last test below then
  // refuses "+-5", which would otherwise parse as -5.
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  // The whole text must be used up, so "12x" and the empty text are errors, as is a number too
  // large for int64_t.
  if (d.empty() || ec != std::errc() || p != d.data() + d.size() || (!s.empty() && s[0] == '+' && !d.empty() && d[0] == '-'))
    return Failf("parsing \"{}\": invalid syntax", s);
  return v;
}

// Reads "5" as {5, 5} and "100-1000" as {100, 1000}. Since each dash splits, "-5" becomes an empty
// part and "5" and fails, so no accepted range is negative. "9-3" and "1-2-3" end in the invalid
// range error.
Result<Range> parseRange(std::string_view text) {
  std::string_view t = Trim(text);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = t.find('-', start);
    parts.push_back(t.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 1) {
    NIMBRA_TRY(int64_t v, ParseInt(parts[0]));
    return Range{v, v};
  }
  if (parts.size() == 2) {
    NIMBRA_TRY(int64_t a, ParseInt(Trim(parts[0])));
    NIMBRA_TRY(int64_t b, ParseInt(Trim(parts[1])));
    if (a >= 0 && b >= a) return Range{a, b};
  }
  return Fail(Error(ErrInvalidRange, fmt::format("invalid range: {}", text)));
}

Result<Range> Normalize(std::string_view value, std::string_view def, std::string_view key, bool nonzero) {
  auto r = ParseRange(value, def);
  if (!r) return Fail(r.error().Wrapf("invalid {}", key));
  // Because an accepted range has Min <= Max and no negative ends, testing Max finds exactly the
  // range {0, 0}. "0-5" passes, so a draw can still be 0.
  if (nonzero && r->Max == 0) return Failf("invalid {}: must be greater than zero", key);
  return r;
}

}  // namespace

// Both ends are included. The early return also covers Min > Max, which the distribution does not
// allow.
int64_t Range::Rand() const {
  if (Min >= Max) return Min;
  std::uniform_int_distribution<int64_t> d(Min, Max);
  return d(Rng());
}

Result<Range> ParseRange(std::string_view text, std::string_view def) {
  if (Trim(text).empty()) return parseRange(def);
  return parseRange(text);
}

// The default "0" becomes {0, 0}, which ReuseManager takes as no limit.
Result<std::pair<Range, Range>> ReuseConfig::ResolveManagerConfig() const {
  NIMBRA_TRY(auto c, Normalize(MaxConcurrency, "0", "max-concurrency", false));
  NIMBRA_TRY(auto n, Normalize(MaxConnections, "0", "max-connections", false));
  return std::pair{c, n};
}

Result<std::vector<Range>> ReuseConfig::ResolveEntryConfig() const {
  NIMBRA_TRY(auto a, Normalize(CMaxReuseTimes, "0", "c-max-reuse-times", false));
  NIMBRA_TRY(auto b, Normalize(HMaxRequestTimes, "0", "h-max-request-times", false));
  NIMBRA_TRY(auto c, Normalize(HMaxReusableSecs, "0", "h-max-reusable-secs", false));
  // The order is part of the contract: ReuseManager::New picks reuse times, request times and
  // seconds by index.
  return std::vector<Range>{a, b, c};
}

// "abc" becomes "/abc/". The closing slash matters to ExtractMetaFromRequest, which cuts this
// length off and expects the session to start right there.
std::string Config::NormalizedPath() const {
  std::string p = Path;
  if (p.empty()) return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  return p;
}
std::string Config::NormalizedMode() const { return Mode.empty() ? "auto" : Mode; }
std::string Config::GetNormalizedUplinkHTTPMethod() const { return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod; }
std::string Config::GetNormalizedSessionPlacement() const { return SessionPlacement.empty() ? "path" : SessionPlacement; }
std::string Config::GetNormalizedSeqPlacement() const { return SeqPlacement.empty() ? "path" : SeqPlacement; }
std::string Config::GetNormalizedUplinkDataPlacement() const {
  return UplinkDataPlacement.empty() ? "body" : UplinkDataPlacement;
}

namespace {
std::string DefaultKey(const std::string& placement, const char* lower, const char* header) {
  if (placement == "query" || placement == "cookie") return lower;
  if (placement == "header") return header;
  // A value placed in the path is found by its position and needs no key.
  return "";
}
}  // namespace

std::string Config::GetNormalizedSessionKey() const {
  if (!SessionKey.empty()) return SessionKey;
  return DefaultKey(GetNormalizedSessionPlacement(), "x_session", "X-Session");
}
std::string Config::GetNormalizedSeqKey() const {
  if (!SeqKey.empty()) return SeqKey;
  return DefaultKey(GetNormalizedSeqPlacement(), "x_seq", "X-Seq");
}

Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return Normalize(XPaddingBytes, "100-1000", "x-padding-bytes", false);
}
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return Normalize(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes", true);
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return Normalize(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms", true);
}
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return Normalize(ScMaxBufferedPosts, "30", "sc-max-buffered-posts", true);
}
Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return Normalize(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs", false);
}

// Sizes count encoded characters, as PayloadChunks uses them. A maximum of 0 counts as unset and
// falls through to the default for the placement. Small values are raised to 64: "10-100" becomes
// {64, 100} and "10-20" becomes {64, 64}.
Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  if (!Trim(UplinkChunkSize).empty()) {
    auto r = parseRange(UplinkChunkSize);
    if (!r) return Fail(r.error().Wrap("invalid uplink-chunk-size"));
    if (r->Max != 0) {
      if (r->Min < 64) return Range{64, std::max<int64_t>(r->Max, 64)};
      return r;
    }
  }
  auto p = GetNormalizedUplinkDataPlacement();
  if (p == "cookie") return Range{2048, 3072};
  if (p == "header") return Range{3072, 4096};
  return GetNormalizedScMaxEachPostBytes();
}

// An explicit mode always wins. For "auto", the absence of REALITY gives packet-up; with it, a
// separate download setting gives stream-up and otherwise one stream carries both directions.
std::string Config::EffectiveMode(bool hasReality) const {
  auto m = NormalizedMode();
  if (m != "auto") return m;
  if (!hasReality) return "packet-up";
  return Download ? "stream-up" : "stream-one";
}

// --- URLs, queries, cookies --------------------------------------------------

std::string Request::URL() const { return "https://" + host + Target(); }

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type is required: isalnum is undefined for negative values, and the shift below
  // must give an index from 0 to 15. A slash, for example, becomes "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Replaces all values of the key with one. As the whole query is parsed and encoded again, its
// other parts may change order and spelling too.
void SetQuery(std::string& raw, const std::string& key, const std::string& value) {
  auto q = ParseQuery(raw);
  std::erase_if(q, [&](const auto& kv) { return kv.first == key; });
  q.emplace_back(key, value);
  raw = EncodeQuery(q);
}

}  // namespace

// Keeps duplicates and their order. A piece containing ";" is dropped whole, and a piece without
// "=" becomes a key with an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    auto eq = part.find('=');
    std::string k = Unescape(part.substr(0, eq));
    std::string v = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1));
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& q) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& kv : q) sorted.push_back(&kv);
  // Sorting pointers avoids copying the strings, and the stable sort keeps several values of one
  // key in their given order.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (auto* kv : sorted) {
    if (!out.empty()) out += '&';
    out += Escape(kv->first);
    out += '=';
    out += Escape(kv->second);
  }
  return out;
}

// The first value of a repeated key wins. A missing key and an empty value look the same to the
// caller.
std::string QueryGet(std::string_view raw, std::string_view key) {
  for (auto& [k, v] : ParseQuery(raw))
    if (k == key) return v;
  return "";
}

// Searches every Cookie line and returns the first match, without surrounding double quotes.
// Unlike QueryGet, it tells a missing cookie (nullopt) from an empty one.
std::optional<std::string> CookieGet(const http1::Header& h, std::string_view name) {
  for (auto line : h.Values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(part.substr(0, eq)) == name) {
        std::string_view v = Trim(part.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
  }
  return std::nullopt;
}

void AddCookie(http1::Header& h, std::string_view name, std::string_view value) {
  std::string pair = fmt::format("{}={}", name, value);
  // Copied before Set changes the header. The pairs are joined in a single field, such as "a=1;
  // b=2", and an earlier cookie of the same name is not replaced.
  std::string cur(h.Get("Cookie"));
  h.Set("Cookie", cur.empty() ? pair : cur + "; " + pair);
}

// Compares names byte by byte, so a field whose name differs only in case stays beside the new
// one. The new field goes to the end.
void SetExact(http1::Header& h, std::string name, std::string value) {
  http1::Header out;
  for (const auto& [k, v] : h.Fields())
    if (k != name) out.Add(k, v);
  out.Add(std::move(name), std::move(value));
  h = std::move(out);
}

// --- placement -------------------------------------------------------------

namespace {

// Stores the field under the spelling that CanonicalKey gives, whatever spelling the caller used,
// and moves it to the end of the header.
void SetCanonical(http1::Header& h, std::string_view name, std::string value) {
  std::string canon = http1::CanonicalKey(name);
  // Replace only the canonical spelling, so exact-name entries stay apart.
  http1::Header out;
  for (const auto& [k, v] : h.Fields())
    if (k != canon) out.Add(k, v);
  out.Add(std::move(canon), std::move(value));
  h = std::move(out);
}

std::string_view GetCanonical(const http1::Header& h, std::string_view name) {
  std::string canon = http1::CanonicalKey(name);
  for (const auto& [k, v] : h.Fields())
    if (k == canon) return v;
  // A missing field and one with an empty value give the same result, so ApplyMasqueradedHeaders
  // fills in both.
  return {};
}

void DelCanonical(http1::Header& h, std::string_view name) {
  std::string canon = http1::CanonicalKey(name);
  http1::Header out;
  for (const auto& [k, v] : h.Fields())
    if (k != canon) out.Add(k, v);
  h = std::move(out);
}

// Puts one value where the settings say. In the path it becomes a new last segment, so "/a/" with
// session "s1" and then sequence "7" grows to "/a/s1/7". A placement not named here leaves the
// request unchanged.
void Place(Request& r, const std::string& placement, const std::string& key, std::string_view value) {
  if (placement == "path") {
    if (r.path.empty() || r.path.back() != '/') r.path += '/';
    r.path += value;
  } else if (placement == "query") {
    SetQuery(r.query, key, std::string(value));
  } else if (placement == "cookie") {
    AddCookie(r.header, key, value);
  } else if (placement == "header") {
    SetCanonical(r.header, key, std::string(value));
  }
}

// Encodes the payload as Base64 text and cuts it into pieces whose size is drawn again for each
// one. Joining the pieces in order restores the text; an empty payload gives no pieces.
std::vector<std::string> PayloadChunks(std::string_view payload, Range chunk) {
  std::string enc = http1::Base64Encode(net::AsBytes(payload), true, false);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < enc.size()) {
    int64_t size = chunk.Rand();
    // A size of zero would leave the position where it is and the loop would not end.
    if (size <= 0) size = 1;
    size_t n = std::min<size_t>(static_cast<size_t>(size), enc.size() - at);
    out.push_back(enc.substr(at, n));
    at += n;
  }
  return out;
}

}  // namespace

// Describes where padding goes and how it is made. Without the obfs mode the places are fixed: a
// request carries it in the query of a Referer URL, a response in a header.
// ExtractXPaddingFromRequest looks for the same names.
XPaddingSpec PaddingSpec(const Config& c, int64_t length, bool request, std::string url) {
  XPaddingSpec s;
  s.length = length;
  s.url = std::move(url);
  if (c.XPaddingObfsMode) {
    s.placement = c.XPaddingPlacement;
    s.key = c.XPaddingKey;
    s.header = c.XPaddingHeader;
    s.method = c.XPaddingMethod;
  } else if (request) {
    s.placement = "queryInHeader";
    s.key = "x_padding";
    s.header = "Referer";
    s.method = "repeat-x";
  } else {
    s.placement = "header";
    s.header = "X-Padding";
  }
  return s;
}

namespace {

Result<> ApplyClientPadding(const Config& c, Request& r) {
  NIMBRA_TRY(auto range, c.GetNormalizedXPaddingBytes());
  // The URL is taken from the request as it is at this moment, so the path and query must already
  // hold what the Referer is to show.
  ApplyXPaddingToRequest(r, PaddingSpec(c, range.Rand(), true, r.URL()));
  return Ok();
}

}  // namespace

http1::Header GetRequestHeader(const Config& c) {
  http1::Header h;
  // Configured headers go in first, because the User-Agent among them decides which default
  // headers are added after them.
  for (const auto& [k, v] : c.Headers) SetCanonical(h, k, v);
  TryDefaultHeadersWith(h, "fetch");
  return h;
}

// The session must go before the sequence: when both are in the path, the receiver tells them
// apart by position alone. An empty value is not placed.
void ApplyMetaToRequest(const Config& c, Request& r, std::string_view session, std::string_view seq) {
  if (!session.empty()) Place(r, c.GetNormalizedSessionPlacement(), c.GetNormalizedSessionKey(), session);
  if (!seq.empty()) Place(r, c.GetNormalizedSeqPlacement(), c.GetNormalizedSeqKey(), seq);
}

Result<> FillStreamRequest(const Config& c, Request& r, std::string_view session) {
  r.header = GetRequestHeader(c);
  // Padding needs the new header in place, since assigning it later would wipe the padding. It
  // also runs before the session is added, so the Referer URL does not contain the session.
  NIMBRA_TRY_VOID(ApplyClientPadding(c, r));
  ApplyMetaToRequest(c, r, session, "");
  if (r.has_body && !c.NoGRPCHeader) r.header.Set("Content-Type", "application/grpc");
  return Ok();
}

// Builds one upload packet. For "body" and "auto" the payload becomes the request body; for
// cookies or headers it is cut into numbered fields and the request has no body.
Result<> FillPacketRequest(const Config& c, Request& r, std::string_view session, std::string_view seq,
                           std::string_view payload) {
  auto placement = c.GetNormalizedUplinkDataPlacement();
  if (placement == "body" || placement == "auto") {
    r.header = GetRequestHeader(c);
    r.body = std::string(payload);
    r.has_body = true;
  } else {
    r.body.clear();
    r.has_body = false;
    if (placement == "cookie" || placement == "header") {
      NIMBRA_TRY(auto chunk, c.GetNormalizedUplinkChunkSize());
      r.header = GetRequestHeader(c);
      auto parts = PayloadChunks(payload, chunk);
      // The index keeps the order of the pieces: cookies are named key_0, key_1 and headers key-0,
      // key-1.
      for (size_t i = 0; i < parts.size(); i++) {
        if (placement == "cookie")
          AddCookie(r.header, fmt::format("{}_{}", c.UplinkDataKey, i), parts[i]);
        else
          SetCanonical(r.header, fmt::format("{}-{}", c.UplinkDataKey, i), parts[i]);
      }
    } else {
      r.header = http1::Header();
    }
  }
  NIMBRA_TRY_VOID(ApplyClientPadding(c, r));
  ApplyMetaToRequest(c, r, session, seq);
  return Ok();
}

// Reverses ApplyMetaToRequest. With base "/a/", the path "/a/s1/7" splits into "s1" and "7". base
// is cut off by length without comparing it, so the caller must have matched the path already.
std::pair<std::string, std::string> ExtractMetaFromRequest(const Config& c, const Request& r, std::string_view base) {
  auto sp = c.GetNormalizedSessionPlacement(), sk = c.GetNormalizedSessionKey();
  auto qp = c.GetNormalizedSeqPlacement(), qk = c.GetNormalizedSeqKey();
  std::vector<std::string> parts;
  if (sp == "path" || qp == "path") {
    // The smaller length is used because substr throws when the start lies beyond the end of the
    // path.
    std::string_view rest = std::string_view(r.path).substr(std::min(base.size(), r.path.size()));
    for (;;) {
      auto slash = rest.find('/');
      parts.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  auto get = [&](const std::string& placement, const std::string& key, size_t path_index) -> std::string {
    if (placement == "path") return path_index < parts.size() ? parts[path_index] : "";
    if (placement == "query") return QueryGet(r.query, key);
    if (placement == "cookie") return CookieGet(r.header, key).value_or("");
    if (placement == "header") return std::string(r.header.Get(key));
    return "";
  };
  std::string session = get(sp, sk, 0);
  // The sequence is the second segment only when the session also sits in the path; otherwise it
  // is the first.
  std::string seq = get(qp, qk, sp == "path" ? 1 : 0);
  return {session, seq};
}

// Adds the headers a browser needs to let a page from another origin read the response. The
// request's Origin is echoed when present, since browsers refuse "*" on requests with credentials,
// and cookies in any placement need credentials.
void WriteResponseHeader(const Config& c, http1::Header& out, std::string_view method, const http1::Header& req) {
  std::string_view origin = req.Get("Origin");
  out.Set("Access-Control-Allow-Origin", std::string(origin.empty() ? "*" : origin));
  if (c.GetNormalizedSessionPlacement() == "cookie" || c.GetNormalizedSeqPlacement() == "cookie" ||
      c.XPaddingPlacement == "cookie" || c.GetNormalizedUplinkDataPlacement() == "cookie")
    out.Set("Access-Control-Allow-Credentials", "true");
  // A preflight request asks which method and headers it may use; the answer repeats what was
  // asked for, or "*" if nothing was named.
  if (method == "OPTIONS") {
    std::string_view m = req.Get("Access-Control-Request-Method"), h = req.Get("Access-Control-Request-Headers");
    out.Set("Access-Control-Allow-Methods", std::string(m.empty() ? "*" : m));
    out.Set("Access-Control-Allow-Headers", std::string(h.empty() ? "*" : h));
  }
}

// --- padding ---------------------------------------------------------------

namespace {

// HPACK Huffman code lengths in bits per byte value (RFC 7541 Appendix B).
constexpr uint8_t kHuffmanBits[256] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28,
    28, 28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,  5,  5,  5,  6,  6,  6,  6,  6,
    6,  6,  7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
    7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,  15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28, 20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23,
    23, 23, 24, 23, 24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21,
    23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23, 26, 26, 20, 19,
    22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25, 19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27,
    27, 27, 27, 26};

constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::optional<std::string> randStringFromCharset(int64_t n, std::string_view alphabet) {
  if (n <= 0 || alphabet.empty()) return std::nullopt;
  const size_t m = alphabet.size();
  // For 62 characters the limit is 248, and bytes from 248 to 255 are thrown away. Without that,
  // the first eight characters of the alphabet would come up more often than the rest.
  const size_t limit = 256 / m * m;
  std::string out;
  out.reserve(static_cast<size_t>(n));
  unsigned char block[256];
  while (out.size() < static_cast<size_t>(n)) {
    if (RAND_bytes(block, sizeof block) != 1) return std::nullopt;
    for (unsigned char b : block) {
      if (b >= limit) continue;
      out += alphabet[b % m];
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

}  // namespace

// Gives the size in bytes of the Huffman-coded string, rounding the last byte up: "000" takes 15
// bits and so 2 bytes.
size_t HuffmanLength(std::string_view s) {
  size_t bits = 0;
  for (unsigned char c : s) bits += kHuffmanBits[c];
  return (bits + 7) / 8;
}

// Makes random text whose Huffman-coded size is within 2 bytes of the wanted one. These characters
// average about 6.4 bits, or 0.8 bytes, so 100 wanted bytes start with 125 characters, which are
// then trimmed or extended.
std::string GenerateTokenishPaddingBase62(int64_t wanted) {
  int64_t n = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(static_cast<double>(wanted) / 0.8)));
  auto s = randStringFromCharset(n, kBase62);
  if (!s) return "";
  bool x = true;
  for (int i = 0; i < 150; i++) {
    auto e = static_cast<int64_t>(HuffmanLength(*s));
    if (std::llabs(e - wanted) <= 2) break;
    if (e < wanted) {
      // X and Z both take exactly 8 bits, so each step adds one byte to the coded size.
      s->push_back(x ? 'X' : 'Z');
      x = !x;
    } else {
      if (s->size() <= 1) break;
      s->pop_back();
    }
  }
  return *s;
}

std::string GeneratePadding(std::string_view method, int64_t length) {
  if (length <= 0) return "";
  if (method == "tokenish") {
    auto t = GenerateTokenishPaddingBase62(length);
    if (!t.empty()) return t;
  }
  // Serves other methods and also a failed random source. X takes 8 bits in the Huffman code, so
  // this text has the wanted size by either measure that IsPaddingValid uses.
  return std::string(static_cast<size_t>(length), 'X');
}

void ApplyXPaddingToHeader(http1::Header& h, const XPaddingSpec& s) {
  std::string pad = GeneratePadding(s.method, s.length);
  if (s.placement == "header") {
    SetCanonical(h, s.header, pad);
  } else if (s.placement == "queryInHeader") {
    std::string_view u = s.url;
    u = u.substr(0, u.find('#'));
    u = u.substr(0, u.find('?'));
    SetCanonical(h, s.header, fmt::format("{}?{}={}", u, s.key, pad));
  }
}

void ApplyXPaddingToRequest(Request& r, const XPaddingSpec& s) {
  if (s.placement == "header" || s.placement == "queryInHeader") {
    ApplyXPaddingToHeader(r.header, s);
    return;
  }
  std::string pad = GeneratePadding(s.method, s.length);
  if (s.placement == "query") {
    if (!s.key.empty() && !pad.empty()) SetQuery(r.query, s.key, pad);
  } else if (s.placement == "cookie") {
    if (!s.key.empty() && !pad.empty()) AddCookie(r.header, s.key, pad);
  }
}

// A cookie goes out as Set-Cookie here, where a request uses Cookie. A response has no query of
// its own, so that placement adds nothing.
void ApplyXPaddingToResponse(http1::Header& h, const XPaddingSpec& s) {
  if (s.placement == "header" || s.placement == "queryInHeader") {
    ApplyXPaddingToHeader(h, s);
    return;
  }
  std::string pad = GeneratePadding(s.method, s.length);
  if (s.placement == "cookie" && !s.key.empty() && !pad.empty()) h.Add("Set-Cookie", fmt::format("{}={}; Path=/", s.key, pad));
}

namespace {
// The query of a URL text (after "?", before "#"); nullopt when it is not a URL.
std::optional<std::string_view> URLQuery(std::string_view u) {
  // Control characters and spaces mark the text as not a URL and give nullopt, while a URL without
  // a query gives an empty view. Callers treat the two differently.
  for (unsigned char c : u)
    if (c < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  u = u.substr(0, u.find('#'));
  auto q = u.find('?');
  if (q == std::string_view::npos) return std::string_view();
  return u.substr(q + 1);
}
}  // namespace

// Outside obfs mode the Referer's query is read, or the request's own query if there is no
// Referer. In obfs mode, or when the Referer is not a URL, the configured cookie, header and query
// are tried in that order.
std::string ExtractXPaddingFromRequest(const Config& c, const Request& r, bool obfs) {
  if (!obfs) {
    std::string_view ref = r.header.Get("Referer");
    if (ref.empty()) return QueryGet(r.query, "x_padding");
    if (auto q = URLQuery(ref)) return QueryGet(*q, "x_padding");
  }
  if (!c.XPaddingKey.empty()) {
    auto v = CookieGet(r.header, c.XPaddingKey);
    if (v && !v->empty()) return *v;
  }
  std::string_view v = c.XPaddingHeader.empty() ? std::string_view() : r.header.Get(c.XPaddingHeader);
  if (!v.empty()) {
    if (c.XPaddingPlacement == "header") return std::string(v);
    if (auto q = URLQuery(v)) return QueryGet(*q, c.XPaddingKey);
  }
  return QueryGet(r.query, c.XPaddingKey);
}

// Checks the size of the padding, not its characters. A highest below 1 means that the configured
// range applies. Empty padding fails even if the range starts at 0.
bool IsPaddingValid(const Config& c, std::string_view value, int64_t lowest, int64_t highest, std::string_view method) {
  if (value.empty()) return false;
  if (highest < 1) {
    if (auto r = c.GetNormalizedXPaddingBytes()) {
      lowest = r->Min;
      highest = r->Max;
    }
  }
  if (method == "tokenish") {
    auto e = static_cast<int64_t>(HuffmanLength(value));
    // Allows the same 2 bytes of difference at which the generator stops, so a range of 100-1000
    // accepts 98 to 1002 coded bytes.
    return std::max<int64_t>(lowest - 2, 0) <= e && e <= highest + 2;
  }
  auto n = static_cast<int64_t>(value.size());
  return lowest <= n && n <= highest;
}

// --- browser headers ---------------------------------------------------------

namespace {

int64_t DayOf(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() / 86400;
}

// timegm reads the date as UTC, which matches the count in DayOf, so the difference of the two is
// in whole days.
int64_t DayOfDate(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  return static_cast<int64_t>(::timegm(&tm)) / 86400;
}

constexpr std::string_view kGreaseChars[] = {" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
constexpr std::string_view kGreaseVersions[] = {"8", "99", "24"};
constexpr int kSafariMinor[25] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};

// Holds the header texts for each client name. Chrome and Edge are built from one drawn version,
// so their User-Agent and Sec-CH-UA values agree.
struct Browsers {
  std::string curl, firefox, safari, chrome, edge, chromeUa, edgeUa;
  int chromeVersion = 0;
  Browsers() {
    auto now = std::chrono::system_clock::now();
    curl = "curl/" + CurlVersionAt(now, RandFraction());
    int f = FirefoxVersionAt(now, RandFraction());
    firefox = fmt::format("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:{}.0) Gecko/20100101 Firefox/{}.0", f, f);
    safari = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
             SafariVersionAt(now, RandFraction()) + " Safari/605.1.15";
    chromeVersion = ChromeVersionAt(now, RandFraction());
    chrome = fmt::format(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 Safari/537.36",
        chromeVersion);
    chromeUa = GetGreasedChUa(chromeVersion, "chrome");
    edge = chrome + fmt::format("Edg/{}.0.0.0", chromeVersion);
    edgeUa = GetGreasedChUa(chromeVersion, "edge");
  }
};

const Browsers& TheBrowsers() {
  // Built on first use, which C++ makes thread-safe, and kept until the process ends, so all
  // requests of one run show the same versions.
  static const Browsers b;
  return b;
}

}  // namespace

// Estimates the version from the days since a known release, one step per 35 days. Squaring r
// makes small lags more likely than large ones. Seventy days after the date with r = 0 gives (70 -
// 35) / 35 + 144 = 145; with r = 0.5 the lag is 26 days and the result 144.
int ChromeVersionAt(SysTime now, double r) {
  auto skew = static_cast<int64_t>(std::floor(r * r * 105));
  return static_cast<int>((DayOf(now) - DayOfDate(2026, 1, 13) - skew - 35) / 35 + 144);
}

int FirefoxVersionAt(SysTime now, double r) {
  auto skew = static_cast<int64_t>(std::floor(r * r * 50));
  return static_cast<int>((DayOf(now) - DayOfDate(2024, 7, 29) - skew - 25) / 30 + 128);
}

// Works like the Chrome estimate with 57-day steps: 117 days after the date and r = 0 give (117 -
// 60) / 57 = 1, hence "8.1.0".
std::string CurlVersionAt(SysTime now, double r) {
  auto skew = static_cast<int64_t>(std::floor(r * r * 165));
  return fmt::format("8.{}.0", (DayOf(now) - DayOfDate(2023, 3, 20) - skew - 60) / 57);
}

// The major number follows the year of the last 23 September, moved later by up to 74 days through
// r; before that day the previous year counts. The minor number comes from the table in steps of
// 15 days. With r = 0, 60 days after the 2025 date give index 4 and "26.1".
std::string SafariVersionAt(SysTime now, double r) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  int y = local.tm_year + 1900;
  int64_t b = static_cast<int64_t>(std::floor(r * r * r * 75));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t anchor = (DayOfDate(y, 9, 23) + b) * 86400;
  if (secs < anchor) {
    y--;
    anchor = (DayOfDate(y, 9, 23) + b) * 86400;
  }
  // The clamp keeps the index within the 25 entries of the table.
  int64_t idx = std::clamp<int64_t>((secs - anchor) / 1296000, 0, 24);
  return fmt::format("{}.{}", y - 1999, kSafariMinor[idx]);
}

// Builds the brand list for one version, always the same for the same input. v must not be
// negative, since the remainders index the arrays. Version 144 gives the first entry as
// "Not(A:Brand" with version "8".
std::string GetGreasedChUa(int v, std::string_view brand) {
  std::vector<std::string> entries;
  entries.push_back(fmt::format("\"Not{}A{}Brand\";v=\"{}\"", kGreaseChars[v % 11], kGreaseChars[(v + 1) % 11],
                                kGreaseVersions[v % 3]));
  entries.push_back(fmt::format("\"Chromium\";v=\"{}\"", v));
  if (brand == "chrome") entries.push_back(fmt::format("\"Google Chrome\";v=\"{}\"", v));
  if (brand == "edge") entries.push_back(fmt::format("\"Microsoft Edge\";v=\"{}\"", v));
  const size_t n = entries.size();
  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  size_t fact = 1;
  for (size_t i = 2; i <= n; i++) fact *= i;
  // The version also selects the order among the n! possible ones. With three entries, 144 % 6 = 0
  // keeps the order, and 145 % 6 = 1 swaps the last two.
  for (size_t i = 0; i < static_cast<size_t>(v) % fact; i++) std::next_permutation(perm.begin(), perm.end());
  std::vector<std::string> out(n);
  for (size_t i = 0; i < n; i++) out[static_cast<size_t>(perm[i])] = entries[i];
  std::string joined;
  for (size_t i = 0; i < n; i++) joined += (i ? ", " : "") + out[i];
  return joined;
}

// Works in two steps: the browser name sets the identity fields, then kind adds what such a
// request carries. For curl and the plain client keyword it stops after the first step, so they
// get no Sec-Fetch or cache fields.
void ApplyMasqueradedHeaders(http1::Header& h, std::string_view browser, std::string_view kind) {
  const auto& b = TheBrowsers();
  const bool chromish = browser == "chrome" || browser == "edge";
  if (chromish) {
    // SetExact keeps the capitals as written here; SetCanonical would store the spelling made by
    // CanonicalKey.
    SetExact(h, "Sec-CH-UA", browser == "chrome" ? b.chromeUa : b.edgeUa);
    SetExact(h, "Sec-CH-UA-Mobile", "?0");
    SetExact(h, "Sec-CH-UA-Platform", "\"Windows\"");
    SetExact(h, "DNT", "1");
    SetCanonical(h, "User-Agent", browser == "chrome" ? b.chrome : b.edge);
    SetCanonical(h, "Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "firefox") {
    SetCanonical(h, "User-Agent", b.firefox);
    SetExact(h, "DNT", "1");
    SetCanonical(h, "Accept-Language", "en-US,en;q=0.5");
  } else if (browser == "safari") {
    SetCanonical(h, "User-Agent", b.safari);
    SetCanonical(h, "Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "curl") {
    SetCanonical(h, "User-Agent", b.curl);
    return;
  } else if (browser == kPlainClientKeyword) {
    DelCanonical(h, "User-Agent");
    return;
  }
  // Fields tested with this keep a configured value. Those set without the test, such as the
  // Sec-Fetch ones, replace it.
  auto absent = [&](std::string_view n) { return GetCanonical(h, n).empty(); };
  if (kind == "fetch") {
    SetCanonical(h, "Sec-Fetch-Mode", "cors");
    SetCanonical(h, "Sec-Fetch-Dest", "empty");
    SetCanonical(h, "Sec-Fetch-Site", "same-origin");
    if (absent("Priority")) {
      if (chromish) SetCanonical(h, "Priority", "u=1, i");
      else if (browser == "safari") SetCanonical(h, "Priority", "u=3, i");
      else if (browser == "firefox") SetCanonical(h, "Priority", "u=4");
    }
  } else if (kind == "ws") {
    SetCanonical(h, "Sec-Fetch-Mode", "websocket");
    SetCanonical(h, "Sec-Fetch-Dest", browser == "safari" ? "websocket" : "empty");
    SetCanonical(h, "Sec-Fetch-Site", "same-origin");
  } else if (kind == "nav") {
    if (absent("Cache-Control") && chromish) SetCanonical(h, "Cache-Control", "max-age=0");
    SetCanonical(h, "Upgrade-Insecure-Requests", "1");
    if (absent("Accept")) {
      if (chromish)
        SetCanonical(h, "Accept",
                     "text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp,image/"
                     "apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7");
      else if (browser == "safari" || browser == "firefox")
        SetCanonical(h, "Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    }
    SetCanonical(h, "Sec-Fetch-Site", "none");
    SetCanonical(h, "Sec-Fetch-Mode", "navigate");
    if (browser != "safari") SetCanonical(h, "Sec-Fetch-User", "?1");
    SetCanonical(h, "Sec-Fetch-Dest", "document");
    SetCanonical(h, "Priority", "u=0, i");
    // Page loads leave here, so the no-cache fields and the general Accept below go only to
    // "fetch" and "ws" requests.
    return;
  } else {
    return;
  }
  if (absent("Cache-Control")) SetCanonical(h, "Cache-Control", "no-cache");
  if (absent("Pragma")) SetCanonical(h, "Pragma", "no-cache");
  if (absent("Accept")) SetCanonical(h, "Accept", "*/*");
}

// Treats the User-Agent as a selector: a known short name is replaced by that client's full set of
// headers, any other value leaves the header untouched, and without the field Chrome is used.
void TryDefaultHeadersWith(http1::Header& h, std::string_view kind) {
  bool present = false;
  for (const auto& [k, v] : h.Fields())
    if (k == "User-Agent") {
      present = true;
      std::string_view ua = v;
      if (ua == "chrome" || ua == "edge" || ua == "firefox" || ua == "safari" || ua == "curl" ||
          ua == kPlainClientKeyword)
        ApplyMasqueradedHeaders(h, std::string(ua), kind);
      // Must return at once: the call above has rebuilt the header this loop walks over. The name
      // is copied for the same reason, since ua points into the old fields.
      return;
    }
  if (!present) ApplyMasqueradedHeaders(h, "chrome", kind);
}

}  // namespace nimbra::xhttp
