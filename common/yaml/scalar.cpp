/*
 * Turns number texts into integers and floats, floats into exponent text, and Base64 into bytes.
 * Both integer readers lean on ReadMagnitude for prefix, digits and underscores, then apply their
 * own sign and width rules. It reports bad syntax and overflow apart, which is how they choose
 * between the two error texts. Nothing is kept between calls.
 */
#include "common/yaml/scalar.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace nimbra::yaml {
namespace {

Error RangeError(std::string_view s) { return Error::Format("parsing \"{}\": value out of range", s); }
Error SyntaxError(std::string_view s) { return Error::Format("parsing \"{}\": invalid syntax", s); }

// Reads the magnitude of an unsigned number text with base prefixes.
// Returns false on syntax errors; sets overflow when the value exceeds 64 bits.
bool ReadMagnitude(std::string_view s, uint64_t& out, bool& overflow) {
  overflow = false;
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, prefixed = true, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, prefixed = true, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, prefixed = true, s.remove_prefix(2);
    } else {
      // The zero selects octal, so "017" reads as 15 and "08" fails below on a digit outside the
      // base. A lone "0" is too short for this branch and stays decimal.
      base = 8, prefixed = true, s.remove_prefix(1);  // the leading zero is a digit too
      if (s.empty()) return false;
    }
  }
  // Underscores separate digits, and only after a base prefix (which counts
  // as a digit, so "0x_1f" is fine while "0x1f_" and "1_000" are not).
  bool last_underscore = false;
  bool any = false;
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || last_underscore) return false;
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    any = true;
    last_underscore = false;
    // Once overflow is set the loop still checks the remaining characters, so a long number with a
    // stray letter is a syntax error, not a range error.
    if (!overflow) {
      // Tests v * base + d against the maximum without computing it, as that could wrap. For
      // 18446744073709551616 the last step has v = 1844674407370955161 and d = 6; the bound is
      // 1844674407370955160, so it overflows, while a final 5 fits.
      if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        overflow = true;
      } else {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  if (!any || last_underscore) return false;
  out = v;
  return true;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag = 0;
  bool overflow = false;
  if (!ReadMagnitude(s, mag, overflow)) return Fail(SyntaxError(text));
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min| of the width
  // With 8 bits the limit is 128: "128" is refused but "-128" passes, since the negative range
  // reaches one further.
  if (overflow || (!neg && mag >= limit) || (neg && mag > limit)) return Fail(RangeError(text));
  // Negating in unsigned arithmetic keeps the smallest value legal: a magnitude of 2^63 has no
  // positive int64_t to negate.
  if (neg) return static_cast<int64_t>(0 - mag);
  return static_cast<int64_t>(mag);
}

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  uint64_t mag = 0;
  bool overflow = false;
  if (!ReadMagnitude(text, mag, overflow)) return Fail(SyntaxError(text));
  // Shifting by 64 would be undefined, so at full width the overflow flag alone decides.
  if (overflow || (bits < 64 && mag >= (uint64_t{1} << bits))) return Fail(RangeError(text));
  return mag;
}

Result<double> ParseFloat(std::string_view text, bool float32) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // std::from_chars takes a minus but no plus, so the sign is handled here; a second one, as in
  // "+-1", must be refused before that call.
  if (s.empty() || s[0] == '+' || s[0] == '-') return Fail(SyntaxError(text));
  double v = 0;
  if (float32) {
    float f = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    if (p != s.data() + s.size()) return Fail(SyntaxError(text));
    if (ec == std::errc::result_out_of_range) return Fail(RangeError(text));
    if (ec != std::errc()) return Fail(SyntaxError(text));
    v = f;
  } else {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (p != s.data() + s.size()) return Fail(SyntaxError(text));
    if (ec == std::errc::result_out_of_range) return Fail(RangeError(text));
    if (ec != std::errc()) return Fail(SyntaxError(text));
  }
  return neg ? -v : v;
}

std::string FormatFloatE(double v, bool float32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Narrowing first gives the shortest digits for a float: 0.1f prints as 1E-01, without the extra
  // digits of its double value.
  std::to_chars_result r = float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) {
    return Failf("illegal base64 data at input byte {}", s.size() - s.size() % 4);
  }
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = val(c)) < 0) return Failf("illegal base64 data at input byte {}", i + k);
    }
    // Four 6-bit values make 24 bits. "AQ==" gives 0, 16, 0, 0, so n is 0x010000, and two pads
    // leave just its top byte, 0x01.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace nimbra::yaml
