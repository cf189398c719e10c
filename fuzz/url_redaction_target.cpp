// The URL redaction that logs and error texts go through: whatever the text,
// no password and no query value of it may be left in what it gives. The
// secrets are found here without the URL library, by the splitting of
// RFC 3986 appendix B (which reads any text): the password is what follows
// the first ":" of the user information (up to the authority's last "@"),
// a query value what follows the first "=" of a piece, or the whole piece
// when it has none. Text and secrets are compared decoded, so a secret
// shown in another encoding counts as shown. A secret shorter than four
// bytes, or one that the public parts hold anyway (the host, the path, a
// key, the mask itself), proves nothing and is not checked.
#include <string>
#include <string_view>
#include <vector>

#include "component/http/http.h"
#include "fuzz/targets.h"

namespace nimbra::fuzz {
namespace {

constexpr std::string_view kMask = "xxxxx";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Parts {
  std::vector<std::string_view> secrets;
  std::string shown;  // the text with every secret replaced by the mask
};

Parts Split(std::string_view url) {
  Parts p;
  constexpr auto npos = std::string_view::npos;
  size_t i = 0;
  if (size_t c = url.find_first_of(":/?#"); c != npos && c > 0 && url[c] == ':') i = c + 1;
  p.shown.append(url.substr(0, i));
  if (url.substr(i, 2) == "//") {
    size_t end = std::min(url.size(), url.find_first_of("/?#", i + 2));
    std::string_view auth = url.substr(i + 2, end - i - 2);
    p.shown.append("//");
    if (size_t at = auth.rfind('@'); at != npos) {
      std::string_view userinfo = auth.substr(0, at);
      if (size_t colon = userinfo.find(':'); colon != npos) {
        p.secrets.push_back(userinfo.substr(colon + 1));
        userinfo = userinfo.substr(0, colon + 1);
        p.shown.append(userinfo).append(kMask);
      } else {
        p.shown.append(userinfo);
      }
      auth = auth.substr(at);
    }
    p.shown.append(auth);
    i = end;
  }
  size_t path_end = std::min(url.size(), url.find_first_of("?#", i));
  p.shown.append(url.substr(i, path_end - i));
  i = path_end;
  if (i < url.size() && url[i] == '?') {
    size_t end = std::min(url.size(), url.find('#', i));
    std::string_view query = url.substr(i + 1, end - i - 1);
    p.shown += '?';
    for (size_t from = 0;;) {
      size_t amp = std::min(query.size(), query.find('&', from));
      std::string_view piece = query.substr(from, amp - from);
      size_t eq = piece.find('=');
      p.secrets.push_back(eq == npos ? piece : piece.substr(eq + 1));
      p.shown.append(eq == npos ? std::string_view() : piece.substr(0, eq + 1)).append(kMask);
      if (amp == query.size()) break;
      p.shown += '&';
      from = amp + 1;
    }
    i = end;
  }
  p.shown.append(url.substr(i));
  return p;
}

}  // namespace

int UrlRedaction(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string out = Decoded(http::Redacted(url));
  Parts parts = Split(url);
  std::string shown = Decoded(parts.shown);
  for (std::string_view secret : parts.secrets) {
    std::string s = Decoded(secret);
    if (s.size() < 4 || shown.find(s) != std::string::npos) continue;
    Check(out.find(s) == std::string::npos, "url redaction: a password or query value is shown");
  }
  return 0;
}

}  // namespace nimbra::fuzz
