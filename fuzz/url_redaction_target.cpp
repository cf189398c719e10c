// The URL redaction that logs and error texts go through: whatever the text,
// nothing of its user information, no query value and no path segment that
// reads as a token may be left in what it gives. The parts are found here by
// a reading of its own, written from what a reader of a log must assume, not
// from how a request reads a URL:
// - the link starts after "scheme://" or "//"; a text that starts with
//   neither (and not with "/") but holds an "@" is a link without a scheme;
// - its user information is the text from there to the last "@" before the
//   first "/" that follows; where no "@" comes before that "/" but a ":"
//   does (a password cut by a "/"), to the last "@" before the first "/"
//   after the first "@";
// - the path runs from the host's end (its first "/", "?" or "#") to the
//   first "?" or "#", the query from that "?" to the first "#" after it; a
//   query value is what follows the first "=" of a "&" piece, or the whole
//   piece; a token segment is 16 or more letters, digits, "-" and "_" with
//   both letters and digits.
// Besides the whole user information each of its pieces between ":", "/",
// "?", "#" and "@" counts, so that a part of a password shown is caught.
// Text and secrets are compared decoded, so a secret shown in another
// encoding counts as shown. A secret shorter than four bytes, or one that
// the public parts hold anyway (scheme, host, the rest of the path, a key,
// the fragment, the mask itself), proves nothing and is not checked.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "component/http/http.h"
#include "fuzz/targets.h"

namespace nimbra::fuzz {
namespace {

constexpr std::string_view kMask = "xxxxx";
constexpr auto npos = std::string_view::npos;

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

bool Token(std::string_view raw) {
  std::string s = Decoded(raw);
  bool alpha = false, digit = false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    alpha = alpha || std::isalpha(c);
    digit = digit || std::isdigit(c);
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return s.size() >= 16 && alpha && digit;
}

struct Parts {
  std::vector<std::string_view> secrets;
  std::string shown;  // the text with every secret replaced by the mask
};

// Where the link's user information starts, or npos.
size_t LinkStart(std::string_view t) {
  size_t i = 0;
  if (!t.empty() && std::isalpha(static_cast<unsigned char>(t[0])))
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' ||
                            t[i] == '.'))
      ++i;
  if (i > 0 && t.substr(i, 3) == "://") return i + 3;
  if (t.substr(0, 2) == "//") return 2;
  if (!t.empty() && t[0] != '/' && t.find('@') != npos) return 0;
  return npos;
}

Parts Split(std::string_view t) {
  Parts p;
  size_t start = LinkStart(t), host = 0, host_end = 0;
  if (start != npos) {
    size_t slash = t.find('/', start);
    size_t at = npos;
    for (size_t i = start; i < std::min(slash, t.size()); ++i)
      if (t[i] == '@') at = i;
    std::string_view before = t.substr(start, std::min(slash, t.size()) - start);
    size_t first_at = slash == npos ? npos : t.find('@', slash);
    if (at == npos && first_at != npos && before.find(':') != npos) {
      size_t next = t.find('/', first_at);
      for (size_t i = first_at; i < std::min(next, t.size()); ++i)
        if (t[i] == '@') at = i;
    }
    p.shown.append(t.substr(0, start));
    if (at != npos) {
      std::string_view userinfo = t.substr(start, at - start);
      p.secrets.push_back(userinfo);
      for (size_t from = 0; from <= userinfo.size();) {
        size_t cut = std::min(userinfo.size(), userinfo.find_first_of(":/?#@", from));
        p.secrets.push_back(userinfo.substr(from, cut - from));
        from = cut + 1;
      }
      p.shown.append(userinfo.empty() ? "" : kMask).append("@");
      host = at + 1;
    } else if (start == 0) {
      start = npos;
    } else {
      host = start;
    }
  }
  if (start != npos) {
    host_end = std::min(t.size(), t.find_first_of("/?#", host));
    p.shown.append(t.substr(host, host_end - host));
  }
  size_t path_end = std::min(t.size(), t.find_first_of("?#", host_end));
  std::string_view path = t.substr(host_end, path_end - host_end);
  for (size_t from = 0; from <= path.size();) {
    size_t slash = std::min(path.size(), path.find('/', from));
    std::string_view seg = path.substr(from, slash - from);
    if (Token(seg)) {
      p.secrets.push_back(seg);
      p.shown.append(kMask);
    } else {
      p.shown.append(seg);
    }
    if (slash < path.size()) p.shown += '/';
    from = slash + 1;
  }
  size_t i = path_end;
  if (i < t.size() && t[i] == '?') {
    size_t end = std::min(t.size(), t.find('#', i));
    std::string_view query = t.substr(i + 1, end - i - 1);
    p.shown += '?';
    for (size_t from = 0; from <= query.size();) {
      size_t amp = std::min(query.size(), query.find('&', from));
      std::string_view piece = query.substr(from, amp - from);
      size_t eq = piece.find('=');
      std::string_view value = eq == npos ? piece : piece.substr(eq + 1);
      p.secrets.push_back(value);
      p.shown.append(eq == npos ? std::string_view() : piece.substr(0, eq + 1)).append(value.empty() ? "" : kMask);
      if (amp < query.size()) p.shown += '&';
      from = amp + 1;
    }
    i = end;
  }
  p.shown.append(t.substr(i));
  return p;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

}  // namespace

int UrlRedaction(const uint8_t* data, size_t size) {
  // Blanks and control bytes around a link are no part of it.
  std::string_view url = Trimmed(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string out = Decoded(http::Redacted(url));
  Parts parts = Split(url);
  std::string shown = Decoded(parts.shown);
  for (std::string_view secret : parts.secrets) {
    std::string s = Decoded(secret);
    if (s.size() < 4 || shown.find(s) != std::string::npos) continue;
    Check(out.find(s) == std::string::npos, "url redaction: user information, a query value or a token is shown");
  }
  return 0;
}

}  // namespace nimbra::fuzz
