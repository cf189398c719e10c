// The legacy HTTP disguise: one browser-like request header ahead of the
// Sudoku stream, written by the client and consumed by the server.
#include <openssl/evp.h>

#include <random>

#include "transport/sudoku/sudoku.h"
#include "transport/sudoku/tunnel/tunnel.h"

namespace nimbra::sudoku {

namespace {

constexpr std::string_view kPaths[] = {"/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update",
                                       "/v2/events",     "/v1/telemetry", "/session",  "/stream",     "/ws"};
constexpr std::string_view kContentTypes[] = {"application/octet-stream", "application/x-protobuf", "application/json"};
// Adjacent literals with no comma between them join into one entry, so the iPhone and Android
// agents span two source lines each and the table holds eight entries.
constexpr std::string_view kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36"};
constexpr std::string_view kAccepts[] = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
constexpr std::string_view kLanguages[] = {"en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
                                           "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
constexpr std::string_view kEncodings[] = {"gzip, deflate, br", "gzip, deflate", "br, gzip, deflate"};

// N is deduced from the array, so a table can gain or lose rows without a change here. The
// distribution includes both ends, hence N - 1: for the three kContentTypes it draws 0 to 2.
template <size_t N>
std::string_view Pick(std::mt19937_64& g, const std::string_view (&t)[N]) {
  return t[std::uniform_int_distribution<size_t>(0, N - 1)(g)];
}

// std::mt19937_64 does no locking, so each thread has its own generator, seeded on that thread's
// first call. The returned reference must stay on the calling thread.
std::mt19937_64& Gen() {
  thread_local std::mt19937_64 g(std::random_device{}());
  return g;
}

}  // namespace

// Reduces a root to one path segment with a single leading slash, or to an empty string if it
// cannot. "/app/" becomes "/app"; "a/b" gives an empty string because the inner slash fails the
// character check, and so does a root made of slashes alone.
std::string NormalizePathRoot(std::string_view root) {
  std::string r = TrimSpace(root);
  const auto b = r.find_first_not_of('/');
  if (b == std::string::npos) return {};
  r = r.substr(b, r.find_last_not_of('/') - b + 1);
  for (char c : r)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return {};
  return "/" + r;
}

// An empty or rejected root leaves path untouched, with no slash added. Otherwise the parts meet
// at one slash: root "app" with either "ws" or "/ws" gives "/app/ws".
std::string JoinPathRoot(std::string_view root, std::string_view path) {
  const auto r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  return r + (path.starts_with('/') ? "" : "/") + std::string(path);
}

std::string TrimPortForHost(std::string_view host) {
  if (host.empty()) return {};
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::string(host);
  std::string_view h = host.substr(0, colon);
  // "[::1]:443" is cut to "[::1]" and yields "::1". A bare "::1" is cut to ":", which still holds
  // a colon, so the last colon belonged to the address and host is returned whole.
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  else if (h.find(':') != std::string_view::npos) return std::string(host);
  return h.empty() ? std::string(host) : std::string(h);
}

std::string RandomRequestHeader(std::string_view host, std::string_view root) {
  auto& g = Gen();
  const std::string path = JoinPathRoot(root, Pick(g, kPaths));
  const auto content_type = Pick(g, kContentTypes);
  // The draw runs from 0 to 9 and 2 or more means POST, so about eight headers in ten are POST and
  // the others are WebSocket upgrades.
  const bool post = std::uniform_int_distribution<int>(0, 9)(g) >= 2;
  std::string block = fmt::format(
      "Host: {}\r\nUser-Agent: {}\r\nAccept: {}\r\nAccept-Language: {}\r\nAccept-Encoding: {}\r\n"
      "Connection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n",
      host, Pick(g, kUserAgents), Pick(g, kAccepts), Pick(g, kLanguages), Pick(g, kEncodings));
  if (post) {
    // Content-Length is a random figure, not a measure of any data, so it cannot tell a reader how
    // much follows the header.
    std::string h = fmt::format("POST {} HTTP/1.1\r\n{}Content-Type: {}\r\nContent-Length: {}\r\n", path, block,
                                content_type, std::uniform_int_distribution<int>(4096, 10485760)(g));
    if (std::uniform_int_distribution<int>(0, 1)(g) == 0) h += "X-Requested-With: XMLHttpRequest\r\n";
    if (std::uniform_int_distribution<int>(0, 2)(g) == 0) h += fmt::format("Referer: https://{}/\r\n", TrimPortForHost(host));
    // This CRLF makes the blank line at which ConsumeHeader reports the header as complete.
    return h + "\r\n";
  }
  uint8_t key[16];
  for (auto& b : key) b = uint8_t(std::uniform_int_distribution<int>(0, 255)(g));
  // Base64 turns 16 bytes into 24 characters and EVP_EncodeBlock appends a NUL, hence 25. The view
  // passed to the format call stops at 24 to keep that NUL out of the header.
  char b64[25];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), key, 16);
  return fmt::format(
      "GET {} HTTP/1.1\r\n{}Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: {}\r\nOrigin: https://{}\r\n\r\n",
      path, block, std::string_view(b64, 24), TrimPortForHost(host));
}

}  // namespace nimbra::sudoku

namespace nimbra::sudoku::tunnel {

std::vector<std::pair<std::string, std::string>> BrowserHeaders() {
  auto& g = Gen();
  return {{"User-Agent", std::string(Pick(g, kUserAgents))},
          {"Accept", std::string(Pick(g, kAccepts))},
          {"Accept-Language", std::string(Pick(g, kLanguages))},
          {"Accept-Encoding", std::string(Pick(g, kEncodings))}};
}

}  // namespace nimbra::sudoku::tunnel

namespace nimbra::sudoku {

// Wants exactly four bytes, so short methods are matched with their trailing space and long ones
// by their first four letters. This is a first sift: "PATX" fails here, while "PATCX" passes and
// is refused later by ConsumeHeader, which checks the whole method.
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> b) {
  if (b.size() != 4) return false;
  const std::string_view s(reinterpret_cast<const char*>(b.data()), 4);
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"})
    if (s == m) return true;
  return false;
}

// Returns the number of bytes taken up by whole lines and sets complete once the blank line is
// among them. With "GET / HTTP/1.1\r\n" followed by a partial "Host", it returns 16 and complete
// stays false. No state survives between calls, so b must start at the request line each time.
Result<size_t> ConsumeHeader(std::span<const uint8_t> b, bool* complete) {
  *complete = false;
  size_t off = 0;
  bool first = true;
  while (off < b.size()) {
    const auto* nl = static_cast<const uint8_t*>(std::memchr(b.data() + off, '\n', b.size() - off));
    if (!nl) {
      // An unfinished line of kHeaderLine bytes would exceed the limit as soon as its newline
      // came, so it fails now instead of asking for more. A finished line may be exactly
      // kHeaderLine long, newline included.
      if (b.size() - off >= kHeaderLine) return Fail(Error::New("http: header line too long"));
      return off;  // needs more bytes
    }
    const size_t end = size_t(nl - b.data()) + 1;
    const std::string_view line(reinterpret_cast<const char*>(b.data() + off), end - off);
    if (line.size() > kHeaderLine) return Fail(Error::New("http: header line too long"));
    if (first) {
      bool ok = false;
      for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "})
        ok = ok || line.starts_with(m);
      if (!ok) return Fail(Error::New(fmt::format("invalid method or garbage: {}", TrimSpace(line))));
      first = false;
    } else if (line == "\r\n" || line == "\n") {
      *complete = true;
      return end;
    }
    off = end;
  }
  return off;
}

}  // namespace nimbra::sudoku
