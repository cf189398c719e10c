#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "rules/common/base.h"

namespace nimbra::rules::common {
namespace {

std::vector<std::string> SplitTrim(std::string_view line) {
  std::vector<std::string> items;
  size_t pos = 0;
  for (;;) {
    size_t next = line.find(',', pos);
    std::string_view item = line.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    // Only the space character is trimmed: a tab stays part of the item.
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    items.emplace_back(item);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return items;
}

std::string Join(const std::vector<std::string>& items, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += items[i];
  }
  return out;
}

bool CommaPayload(std::string_view type) {
  return type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE" || type == "DOMAIN-REGEX" ||
         type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX";
}

locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Decodes one UTF-8 character at s[i]; returns its length, 0 when invalid.
size_t Decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

char32_t LowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = Utf8Locale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool needs_target) {
  RulePayload r;
  auto items = SplitTrim(line);
  r.type = ToUpper(items[0]);
  if (items.size() == 1) return r;
  if (r.type == "MATCH") {
    r.target = items[1];
    return r;
  }
  if (CommaPayload(r.type)) {
    if (needs_target) {
      r.target = items.back();
      r.payload = Join(items, 1, items.size() - 1);
    } else {
      r.payload = Join(items, 1, items.size());
    }
    return r;
  }
  r.payload = items[1];
  size_t params_from = 2;
  if (needs_target) {
    if (items.size() > 2) r.target = items[2];
    params_from = 3;
  }
  for (size_t i = params_from; i < items.size(); ++i) r.params.push_back(items[i]);
  return r;
}

RuleParams ParseParams(const std::vector<std::string>& params) {
  RuleParams p;
  for (const auto& s : params) {
    if (s == kParamSrc) p.is_src = true;
    if (s == kParamNoResolve) p.no_resolve = true;
  }
  if (p.is_src) p.no_resolve = true;
  return p;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = Decode(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (n == 1) {
      out += char(LowerRune(cp));
    } else {
      Encode(LowerRune(cp), out);
    }
    i += n;
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = 0, y = 0;  // Decode leaves them unset on invalid bytes
    size_t n = Decode(a, i, x), m = Decode(b, j, y);
    if (n == 0 || m == 0) {
      // Invalid bytes compare as themselves.
      if (n != m || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (x != y && LowerRune(x) != LowerRune(y)) return false;
    i += n, j += m;
  }
  return i == a.size() && j == b.size();
}

std::string_view Fold(std::string_view s, std::string& buf) {
  bool plain = std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'A' && c <= 'Z');
  });
  if (plain) return s;
  buf = ToLower(s);
  return buf;
}

}  // namespace nimbra::rules::common
