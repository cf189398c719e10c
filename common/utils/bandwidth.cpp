/*
 * Turns a bandwidth setting into bytes per second. StringToBps handles empty text and bare
 * integers, rewriting the latter as megabits, and FromPattern parses the number, optional decimal
 * prefix and unit. Errors quote the caller's original text, not the rewritten one.
 */
#include "common/utils/bandwidth.h"

#include <charconv>
#include <string>

namespace nimbra::utils {

namespace {

Error Invalid(std::string_view text) {
  return Error(ErrInvalidBandwidth, fmt::format("invalid bandwidth: \"{}\"", text));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The whole text matches ^(\d+)\s*([KMGT]?)([Bb])ps$.
Result<uint64_t> FromPattern(std::string_view s, std::string_view original) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return Fail(Invalid(original));
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + i, n);
  // Catches digit runs too large for 64 bits.
  if (ec != std::errc() || p != s.data() + i) return Fail(Invalid(original));
  auto rest = s.substr(i);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\f' || rest[0] == '\r'))
    rest.remove_prefix(1);
  uint64_t factor = 1;
  if (!rest.empty()) {
    switch (rest[0]) {
      case 'K': factor = 1000ULL; break;
      case 'M': factor = 1000000ULL; break;
      case 'G': factor = 1000000000ULL; break;
      case 'T': factor = 1000000000000ULL; break;
      default: factor = 0; break;
    }
    // A factor of 0 means no prefix letter was found, so the character stays in place for the unit
    // check.
    if (factor) rest.remove_prefix(1); else factor = 1;
  }
  if (rest != "Bps" && rest != "bps") return Fail(Invalid(original));
  uint64_t v = 0;
  // Overflow is judged before the division by 8, so a bit rate can be refused even if its byte
  // rate would fit.
  if (__builtin_mul_overflow(n, factor, &v)) return Fail(Invalid(original));
  // Lowercase b means bits: "100 Mbps" gives 100000000 / 8 = 12500000, and "7 bps" rounds down to
  // 0.
  if (rest[0] == 'b') v /= 8;
  return v;
}

}  // namespace

Result<uint64_t> StringToBps(std::string_view text) {
  if (text.empty()) return uint64_t{0};
  // A bare (optionally signed) integer counts megabits per second.
  std::string_view digits = text;
  bool negative = false;
  // A sign is accepted only on a bare integer: "+100" equals "100 Mbps", while "+100 Mbps" fails
  // in FromPattern for lack of a leading digit.
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool bare = !digits.empty();
  for (char c : digits) bare = bare && IsDigit(c);
  if (bare) {
    if (negative) return Fail(Invalid(text));
    return FromPattern(std::string(digits) + " Mbps", text);
  }
  return FromPattern(text, text);
}

}  // namespace nimbra::utils
