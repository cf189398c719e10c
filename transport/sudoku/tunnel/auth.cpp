// The request token, the authorize answer's fields, path and mode helpers.
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>

#include "common/http1/http1.h"
#include "transport/sudoku/sudoku.h"

namespace nimbra::sudoku::tunnel {

namespace {


std::string Upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

// Takes the URL-safe base64 alphabet without '=', '+' or '/'. Verify relies on this to refuse
// other encodings, ParseAuthorizeResponse to find where a token ends.
bool TokenChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

constexpr std::string_view kPaths[] = {"/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update",
                                       "/v2/events",     "/v1/telemetry", "/session",  "/stream",     "/ws"};

}  // namespace

// The result points into the caller's buffer and must not outlive it.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Buffered bytes go out first. With 10 left and room for 100, a read returns 10 and leaves the
// connection alone; the next read goes to the connection.
Task<Result<size_t>> ReplayConn::Read(net::MutableBytes p) {
  if (off_ < buf_.size()) {
    const size_t n = std::min(p.size(), buf_.size() - off_);
    std::memcpy(p.data(), buf_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  co_return co_await conn_->Read(p);
}

// Unknown or blank names become "legacy", which Client::Dial refuses.
std::string NormalizeMode(std::string_view mode) {
  std::string m(TrimView(mode));
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m == "stream" || m == "poll" || m == "auto" || m == "ws") return m;
  return "legacy";
}

int64_t Clock::UnixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<const Clock> Clock::System() {
  static const auto c = std::make_shared<const Clock>();
  return c;
}

// A blank seed gives null, which the client takes as "send no token". Otherwise the key is the
// SHA-256 of a fixed prefix and the trimmed seed, so both ends must use the same prefix.
std::shared_ptr<const Auth> Auth::New(std::string_view seed, std::chrono::seconds skew) {
  const auto s = TrimView(seed);
  if (s.empty()) return nullptr;
  auto a = std::make_shared<Auth>();
  std::string in = "sudoku-httpmask-auth-v1:";
  in += s;
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), a->key_.data());
  a->skew_ = skew.count() > 0 ? skew.count() : 60;
  return a;
}

// The MAC covers mode, upper-cased method, path and time. Zero bytes between the texts keep "ab" +
// "c" apart from "a" + "bc". Method and path are trimmed here but the mode is taken as it is, so
// callers must pass it normalized.
std::array<uint8_t, 16> Auth::Sign(std::string_view mode, std::string_view method, std::string_view path,
                                   int64_t t) const {
  std::string m = Upper(TrimView(method));
  if (m.empty()) m = "GET";
  std::string msg(mode);
  msg.push_back('\0');
  msg += m;
  msg.push_back('\0');
  msg += TrimView(path);
  msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(uint64_t(t) >> (8 * i)));
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_.data(), int(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac,
       &n);
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), mac, 16);
  return out;
}

// The layout is 8 bytes of big-endian time, then the 16-byte MAC: 24 bytes, or 32 characters
// without padding. Verify reads the time back from the token, so it needs no other copy.
std::string Auth::Token(std::string_view mode, std::string_view method, std::string_view path, int64_t t) const {
  std::array<std::byte, 24> raw{};
  for (int i = 0; i < 8; ++i) raw[i] = std::byte(uint64_t(t) >> (56 - 8 * i));
  const auto sig = Sign(mode, method, path, t);
  std::memcpy(raw.data() + 8, sig.data(), 16);
  return http1::Base64Encode(raw, true, false);
}

bool Auth::Verify(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
                  int64_t now) const {
  auto v = TrimView(value);
  if (v.empty()) return false;
  if (v.size() > 7 && http1::EqualFold(v.substr(0, 7), "Bearer ")) v = TrimView(v.substr(7));
  if (v.empty()) return false;
  // Only the unpadded URL-safe form is a token.
  for (char c : v)
    if (!TokenChar(c)) return false;
  auto raw = http1::Base64Decode(v, true);
  if (!raw || raw->size() != 24) return false;
  int64_t t = 0;
  for (int i = 0; i < 8; ++i) t = int64_t((uint64_t(t) << 8) | uint8_t((*raw)[i]));
  // Compared as unsigned distance so an extreme stamp cannot overflow.
  const uint64_t d = now >= t ? uint64_t(now) - uint64_t(t) : uint64_t(t) - uint64_t(now);
  // With a skew of 60 and now = 1000, stamps from 940 to 1060 pass and 939 fails.
  if (d > uint64_t(skew_)) return false;
  const auto want = Sign(mode, method, path, t);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a MAC matched.
  return CRYPTO_memcmp(want.data(), raw->data() + 8, 16) == 0;
}

// The first line that starts with the prefix wins. A missing field and an empty one both give an
// empty string.
std::string FindAuthorizeField(std::string_view body, std::string_view prefix) {
  auto b = TrimView(body);
  while (!b.empty()) {
    const auto nl = b.find('\n');
    auto line = TrimView(b.substr(0, nl));
    if (line.starts_with(prefix)) return std::string(TrimView(line.substr(prefix.size())));
    if (nl == std::string_view::npos) break;
    b.remove_prefix(nl + 1);
  }
  return {};
}

Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body) {
  const auto b = TrimView(body);
  // The token may start anywhere in the body, while "ed=" must begin a line.
  const auto at = b.find("token=");
  if (at == std::string_view::npos) return Fail(Error::New("missing token"));
  AuthorizeResponse r;
  for (size_t i = at + 6; i < b.size() && TokenChar(b[i]); ++i) r.token.push_back(b[i]);
  if (r.token.empty()) return Fail(Error::New("empty token"));
  const auto ed = FindAuthorizeField(b, "ed=");
  if (!ed.empty()) {
    auto d = http1::Base64Decode(ed, true);
    if (!d) return Fail(d.error().Wrap("decode early authorize payload failed"));
    r.early.assign(d->begin(), d->end());
  }
  return r;
}

// A '%' needs two hex digits after it: "a%20b" becomes "a b", and "a%2" fails. A '+' stays a plus.
Result<std::string> PathUnescape(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      o.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return Fail(Error::New("invalid URL escape"));
    o.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return o;
}

Result<std::pair<std::string, std::string>> SplitTarget(std::string_view target) {
  if (!target.starts_with('/')) return Fail(Error::New("invalid request URI"));
  // The split comes before unescaping, so an escaped '?' stays in the path: "/a%3Fb?x=1" gives
  // "/a?b" and "x=1". The query is returned still escaped.
  const auto q = target.find('?');
  NIMBRA_TRY(auto path, PathUnescape(target.substr(0, q)));
  return std::pair{std::move(path), q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1))};
}

std::optional<std::string> StripPathRoot(std::string_view root, std::string_view path) {
  const auto r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  // The size test also guards the index after it. With root "/r", "/r/ws" gives "/ws", while "/r"
  // and "/rx/ws" give nothing.
  if (path.size() <= r.size() || !path.starts_with(r) || path[r.size()] != '/') return std::nullopt;
  return std::string(path.substr(r.size()));
}

bool IsTunnelPath(std::string_view path) {
  for (auto p : kPaths)
    if (p == path) return true;
  return false;
}

// Looks only at the outermost connection; a null pointer or another type gives nullopt.
std::optional<std::string> EarlyHandshakeUserHash(const net::ConnPtr& c) {
  if (auto* e = dynamic_cast<const EarlyHandshakeConn*>(c.get())) return e->UserHash();
  return std::nullopt;
}

}  // namespace nimbra::sudoku::tunnel
