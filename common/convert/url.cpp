// Link parsing. Subscription lines carry raw UTF-8 names, spaces and loose
// escapes that a strict RFC 3986 parser refuses, so the URL reader here
// follows the lenient rules links are produced with: the query and fragment
// are cut first, the authority runs to the first "/", and only the host and
// the escapes are validated.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "common/convert/internal.h"
#include "log/log.h"

namespace nimbra::convert::detail {
namespace {

// Gives -1 for a character that is not a hex digit; Unescape tests for that before it joins two
// digits into a byte.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 0x80 bound keeps bytes of UTF-8 sequences out whatever the C locale calls a letter. The
// unsigned parameter matters too, since std::isalnum is undefined for negative values.
bool IsAlnum(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }

// Decides both how text is written and what is accepted: EscapeText escapes the bytes this picks,
// and Unescape refuses the same ASCII bytes in a host or zone. A change to the Host set therefore
// also changes which links parse.
bool ShouldEscape(unsigned char c, Escape mode) {
  if (IsAlnum(c)) return false;
  if (mode == Escape::Host || mode == Escape::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  // Of the delimiters below, "/", "?" and "@" are the ones a Host or Zone still brings here; they
  // take the default branch and end up escaped.
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Escape::Path: return c == '?';
        case Escape::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        // A colon in the password stays: readers of the user-info text split
        // it at every colon.
        case Escape::Password: return c == '@' || c == '/' || c == '?';
        case Escape::QueryComponent: return true;
        case Escape::Fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Escape::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  // What is left, such as a space, "%", control characters and non-ASCII bytes, is escaped in
  // every mode.
  return true;
}

// Decodes "%XX" in one pass, so a decoded "%" is not read again: "%2541" becomes "%41". The first
// bad escape fails the whole text, and "+" becomes a space in query components alone.
Result<std::string> Unescape(std::string_view s, Escape mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two digits must follow: "%4" fails on the length test, "%4g" on the digit test. The error
      // quotes at most three characters, which keeps the rest of the link out of it.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return Failf("invalid URL escape {:?}", std::string(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      // In a host, escapes stand only for non-ASCII bytes, except "%25"
      // (the zone separator of scoped IPv6 literals).
      if (mode == Escape::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Failf("invalid URL escape {:?}", std::string(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (c == '+' && mode == Escape::QueryComponent) {
      out.push_back(' ');
    } else {
      // Raw non-ASCII bytes pass, so a host may be written in plain UTF-8, while a space or
      // another ASCII character outside the host set is refused.
      if ((mode == Escape::Host || mode == Escape::Zone) && c < 0x80 && ShouldEscape(c, mode)) {
        return Failf("invalid character {:?} in host name", std::string(1, static_cast<char>(c)));
      }
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

// Takes the colon along with the digits. A bare ":" passes, and so does ":99999", because the
// number's range is not looked at here.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "%" is let through because Unescape checks the escapes afterwards, and "@" because the authority
// is split at its last one, which can leave earlier ones in the user info.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Whether `s` is a valid escaped form under `mode` (so it can be written back as is).
bool ValidEncoded(std::string_view s, Escape mode) {
  // The listed characters pass even where ShouldEscape would pick them. "%" has to be among them,
  // or text that already holds escapes would be refused. The digits after it are not checked here;
  // ParseURL stores raw text only after Unescape has accepted it.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Checks the port's form but leaves the port in the result, for SplitHostPort to separate later.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Failf("missing ']' in host");
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) return Failf("invalid port {:?} after host", std::string(colon_port));
    // A zone is decoded in its own mode, which allows escapes of ASCII bytes that Host refuses.
    // "[fe80::1%25en0]:443" is cut into "[fe80::1", "%25en0" and "]:443", and comes back as
    // "[fe80::1%en0]:443".
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      NIMBRA_TRY(auto h1, Unescape(host.substr(0, zone), Escape::Host));
      NIMBRA_TRY(auto h2, Unescape(host.substr(zone, i - zone), Escape::Zone));
      NIMBRA_TRY(auto h3, Unescape(host.substr(i), Escape::Host));
      return h1 + h2 + h3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    // Without brackets the last colon starts the port, so "example.com:http" fails.
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) return Failf("invalid port {:?} after host", std::string(colon_port));
  }
  return Unescape(host, Escape::Host);
}

// Splits "host:port" the way Hostname()/Port() read it.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view hp) {
  // "[::1]:443" gives "::1" and "443". In "[::1]" the last colon is followed by "1]", which is no
  // port, so the text stays whole until the brackets are removed.
  std::string_view host = hp, port;
  if (const size_t colon = hp.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(hp.substr(colon))) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" is written "%C3%A9". A
// space is "+" in a query component and "%20" in the other modes that meet it.
std::string EscapeText(std::string_view s, Escape mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      if (c == ' ' && mode == Escape::QueryComponent) {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A bad pair does not stop the rest: "a=1&b;c=2&a=3" gives "a" the values "1" and "3" and sets
// `ok` to false. A key without "=" is kept with an empty value.
Values ParseQuery(std::string_view raw, bool* ok) {
  Values v;
  bool good = true;
  while (!raw.empty()) {
    std::string_view pair = raw;
    if (const size_t amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw = raw.substr(amp + 1);
    } else {
      raw = {};
    }
    // Tested before decoding, so an escaped semicolon, "%3B", is still allowed in a value.
    if (pair.find(';') != std::string_view::npos) {
      good = false;
      continue;
    }
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = Unescape(key, Escape::QueryComponent);
    auto val = Unescape(value, Escape::QueryComponent);
    if (!k || !val) {
      good = false;
      continue;
    }
    // Repeated keys keep their values in link order; Get() reads the first.
    v[std::move(*k)].push_back(std::move(*val));
  }
  if (ok) *ok = good;
  return v;
}

// A repeated key is written once per value, in stored order. An empty value still gives "key=",
// while a key with no values at all writes nothing.
std::string EncodeQuery(const Values& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    const std::string key = EscapeText(k, Escape::QueryComponent);
    for (const auto& val : vals) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += EscapeText(val, Escape::QueryComponent);
    }
  }
  return out;
}

// A missing key and an empty first value look the same to the caller. The static string keeps the
// returned reference valid in the missing case; otherwise it points into `v` and must not outlive
// that entry.
const std::string& Get(const Values& v, std::string_view key) {
  static const std::string kEmpty;
  auto it = v.find(std::string(key));
  if (it == v.end() || it->second.empty()) return kEmpty;
  return it->second.front();
}

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }
std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

std::string URL::UserInfoText() const {
  if (!has_user) return {};
  // A colon in the name is escaped, so the first plain colon is the separator: name "a:b" with
  // password "c:d" gives "a%3Ab:c:d". A password that is set but empty still leaves the trailing
  // colon.
  std::string s = EscapeText(username, Escape::UserPassword);
  if (has_password) {
    s.push_back(':');
    s += EscapeText(password, Escape::Password);
  }
  return s;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // An opaque text stands in place of both authority and path.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority || !host.empty() || has_user) {
      out += "//";
      if (has_user) out += UserInfoText() + "@";
      out += EscapeText(host, Escape::Host);
    }
    // The original spelling wins where it is valid, since "/a%2Fb" decodes to "/a/b" and the
    // difference would be lost. Code that changes `path` must also clear `raw_path`, or the old
    // path is written.
    if (!raw_path.empty() && ValidEncoded(raw_path, Escape::Path)) {
      out += raw_path;
    } else {
      out += EscapeText(path, Escape::Path);
    }
  }
  // `force_query` brings back a lone trailing "?", which leaves `raw_query` empty.
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) {
    out.push_back('#');
    out += !raw_fragment.empty() && ValidEncoded(raw_fragment, Escape::Fragment) ? raw_fragment
                                                                                  : EscapeText(fragment, Escape::Fragment);
  }
  return out;
}

// Cuts the text in a fixed order: fragment, scheme, query, then authority and path. Each step
// works on what the earlier ones left, so a "?" after the "#" belongs to the fragment and a "/"
// inside the query cannot end the authority.
Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw, frag;
  bool has_frag = false;
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  // The fragment is already cut off, so control characters in a link's name do not fail it here.
  if (std::any_of(rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Failf("net/url: invalid control character in URL");
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    // A character that cannot belong to a scheme ends the search and leaves the scheme empty, as
    // in "1a:b" or "/path". A host without a scheme in front can be taken for one:
    // "example.com:443" gets the scheme "example.com" and the opaque text "443".
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c) && c < 0x80) continue;
    if ((std::isdigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return Failf("missing protocol scheme");
      u.scheme = Lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme, text that does not start with "/" is kept whole as opaque, undecoded, and no
  // host or path is read from it. Without one it is a relative path.
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      rest = {};
    } else {
      const std::string_view segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos) return Failf("first path segment in URL cannot contain colon");
    }
  }
  if (u.opaque.empty() && (!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.has_authority = true;
    std::string_view host_text = authority;
    // The last "@" splits, so one written raw in a password survives: "u:p@ss@h:1" has the user
    // info "u:p@ss" and the host "h:1".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      host_text = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return Failf("net/url: invalid userinfo");
      u.has_user = true;
      std::string_view name = userinfo, pass;
      // The first colon splits, so further colons belong to the password. The flag tells "u:@h",
      // with an empty password, from "u@h", with none.
      if (const size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        name = userinfo.substr(0, colon);
        pass = userinfo.substr(colon + 1);
        u.has_password = true;
      }
      NIMBRA_TRY(u.username, Unescape(name, Escape::UserPassword));
      NIMBRA_TRY(u.password, Unescape(pass, Escape::UserPassword));
    }
    NIMBRA_TRY(u.host, ParseHost(host_text));
  }
  if (u.opaque.empty()) {
    NIMBRA_TRY(u.path, Unescape(rest, Escape::Path));
    // The original is stored only when escaping the decoded path does not reproduce it. "/a b" is
    // stored, but String() finds the space invalid there and writes "/a%20b".
    if (EscapeText(u.path, Escape::Path) != rest) u.raw_path = std::string(rest);
  }
  if (has_frag) {
    // A bad escape in the name fails the whole link, unlike one in the query, which costs just its
    // pair when the query is parsed.
    NIMBRA_TRY(u.fragment, Unescape(frag, Escape::Fragment));
    if (EscapeText(u.fragment, Escape::Fragment) != frag) u.raw_fragment = std::string(frag);
  }
  return u;
}

bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// The result has at least one item: an empty text gives one empty string, and "a,,b" gives "a", ""
// and "b".
yaml::Node SplitList(std::string_view s) {
  yaml::Sequence items;
  while (true) {
    const size_t comma = s.find(',');
    items.push_back(Str(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s = s.substr(comma + 1);
  }
  return yaml::Node::NewSequence(std::move(items));
}

Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // The form is checked first, so a failure of from_chars below can only mean the number does not
  // fit. It also proves `s` non-empty before s[0] is read.
  const bool syntax_ok =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!syntax_ok) return Failf("strconv.Atoi: parsing {:?}: invalid syntax", std::string(s));
  int64_t v = 0;
  // std::from_chars accepts a leading "-" but not a "+", so the plus is removed here.
  std::string_view num = s[0] == '+' ? s.substr(1) : s;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || p != num.data() + num.size()) {
    return Failf("strconv.Atoi: parsing {:?}: value out of range", std::string(s));
  }
  return v;
}

// Changes ASCII letters alone, independent of the locale, so UTF-8 bytes stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string LinkForLog(std::string_view line) {
  const size_t sep = line.find("://");
  if (sep == std::string_view::npos) return "(not a link)";
  std::string_view rest = line.substr(sep + 3), fragment;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  bool query = false;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = true;
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // Base64 has no ".", ":" or "[": such an authority is a whole encoded link.
  const bool host = authority.find_first_of(".:[") != std::string_view::npos;
  std::string out(line.substr(0, sep + 3));
  // The path is shown only together with a host: "/" is a base64 character, so after an encoded
  // authority the path may be more of the same encoded text.
  if (host) {
    out += authority;
    out += path;
  } else if (!authority.empty()) {
    out += "(encoded)";
  }
  if (query) out += "?(query)";
  out += fragment;
  return out;
}

void WarnDropped(const Error& e, std::string_view line) {
  // The line is logged in its shortened form, while the error's message goes in as it stands, so
  // what an error quotes from a link is logged too.
  log::Warnln("error:%s line:%s", e.Message(), LinkForLog(line));
}

}  // namespace nimbra::convert::detail
