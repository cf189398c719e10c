// The case folding and white space of Unicode text, one definition for every
// matcher that compares names (host rules, domain sets, the domain trie) so
// that a name folds the same way whichever of them holds it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbra::utils {

// The UTF-8 character at s[i] and its length; 0 when the byte there starts
// no well-formed character (RFC 3629).
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune);
void AppendRune(char32_t rune, std::string& out);

// Simple (one character to one) Unicode lower case.
char32_t LowerRune(char32_t rune);
// The text lower-cased character by character; a byte that starts no
// well-formed character is kept as it is. The length may change ("K", the
// Kelvin sign, becomes "k").
std::string ToLowerUtf8(std::string_view s);
inline bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Characters of the Unicode White_Space property.
bool IsSpaceRune(char32_t rune);
// The text without white space (White_Space, the no-break space included)
// at either end.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace nimbra::utils
