/*
 * Decodes and encodes UTF-8 by hand, and builds lower-casing and space trimming on that.
 * DecodeRune is the common base: it returns the character's length, or 0 for invalid bytes, and
 * each caller decides what 0 means. Lower-casing copies such a byte unchanged, while trimming
 * stops at it.
 */
#include "common/utils/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace nimbra::utils {
namespace {

locale_t Utf8Locale() {
  // Created once and kept for the life of the process. If neither name can be opened it stays
  // null, and LowerRune then changes ASCII letters only.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// The start of the last character of a non-empty text (an invalid byte
// counts as one).
size_t LastRuneStart(std::string_view s) {
  // A character has at most four bytes, so the search for a non-continuation byte goes back no
  // further.
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    size_t i = s.size() - back;
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) {
      char32_t r;
      size_t n = DecodeRune(s, i, r);
      // The character must end exactly at the end of the text. In 'a' followed by a stray 0x80,
      // 'a' ends one byte early, so the stray byte is returned alone.
      return n != 0 && i + n == s.size() ? i : s.size() - 1;
    }
  }
  return s.size() - 1;
}

}  // namespace

// Requires i < s.size(). On a 0 return rune may be unset or half built, so test the result first.
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  auto b = static_cast<uint8_t>(s[i]);
  size_t len;
  if (b < 0x80) {
    rune = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    rune = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    rune = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    rune = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (c & 0x3F);
  }
  // The smallest value for each length, indexed by len, rejects overlong forms: C0 AF decodes to
  // 0x2F, below 0x80. Surrogates and values past 0x10FFFF fail too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[len] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

void AppendRune(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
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

std::string ToLowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      // Advancing one byte lets decoding resume at the next valid character.
      out += s[i++];
      continue;
    }
    AppendRune(LowerRune(cp), out);
    i += n;
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    size_t n = DecodeRune(s, 0, r);
    if (n == 0 || !IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Continuation bytes cannot be read backwards on their own, so the last character's start is
    // found first and decoded forwards.
    size_t at = LastRuneStart(s);
    char32_t r;
    if (DecodeRune(s, at, r) == 0 || !IsSpaceRune(r)) break;
    s.remove_suffix(s.size() - at);
  }
  return s;
}

}  // namespace nimbra::utils
