/*
 * Builds JSON text by appending to a string. Free functions produce the string, number and time
 * forms, and Writer combines them into documents. Writer keeps a stack with one flag per open
 * container plus a flag for a key awaiting its value; a key or value settles its comma from these
 * before writing its own text. Calls are not checked for proper nesting, so a well-formed document
 * depends on the caller's order. Text made only of plain ASCII takes a single-copy path, while the
 * rest is scanned and escaped.
 */
#include "common/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace nimbra::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
size_t ValidRune(std::string_view s, size_t i, unsigned& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Checks the bound before reading, so a sequence cut off by the end of s is rejected without
  // reading past it.
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned c0 = b(0);
  if (c0 < 0xC2) return 0;  // continuation byte or overlong two-byte lead
  if (c0 < 0xE0) {
    if (!cont(1)) return 0;
    cp = ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    cp = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Rejects overlong forms and surrogates: ED A0 80 decodes to 0xD800 and is refused.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c0 < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // The lead byte F4 can still exceed Unicode's range: F4 90 80 80 decodes to 0x110000 and is
    // refused.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}
}  // namespace

namespace {
// Bytes that stand for themselves inside a string literal.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, which sends non-ASCII text to the slow path where its UTF-8 is
  // checked.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

bool Plain(std::string_view s) {
  for (unsigned char c : s)
    if (!kPlain[c]) return false;
  return true;
}

// The string's members are compiled into the library, so each `+= c` is a
// call: a large reply grows in few, larger steps instead.
char* Grow(std::string& out, size_t n) {
  // The returned pointer marks the first new byte and holds until out next grows.
  size_t at = out.size();
  size_t want = at + n;
  // Every byte of the new room is written by the caller: no zero fill. The
  // wanted size is captured because g++ 12's library hands the operation the
  // grown capacity instead of the asked size.
  out.resize_and_overwrite(want, [want](char*, size_t) { return want; });
  return out.data() + at;
}

// `,"s"` (comma optional) for a string that needs no escaping.
void AppendPlain(std::string& out, std::string_view s, bool comma, bool colon) {
  // The two flags count as 0 or 1: "ab" with comma and colon takes 2 + 2 + 1 + 1 = 6 bytes. s must
  // not view out, whose buffer may move here.
  char* p = Grow(out, s.size() + 2 + comma + colon);
  if (comma) *p++ = ',';
  *p++ = '"';
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  if (colon) *p = ':';
}
}  // namespace

void AppendString(std::string& out, std::string_view s) {
  if (Plain(s)) {
    AppendPlain(out, s, false, false);
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  // Unescaped stretches are copied in one append when an escape or the end is reached; start marks
  // where the pending stretch begins.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendU(out, c); break;
      }
      start = ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = ValidRune(s, i, cp);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      // Advances one byte, not a whole sequence, so the cut sequence E2 82 yields two
      // replacements.
      start = ++i;
      continue;
    }
    // JSON allows these two raw, but older JavaScript treats them as line ends inside string
    // literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendU(out, cp);
      start = i + n;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded first, since it is below 1e-6 and would otherwise print in exponent form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "1e-07" -> "1e-7": two exponent digits only when needed.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Overwrites the padding zero with the last digit: 1.5e-07 becomes 1.5e-7. Positive exponents
    // start at 21 here and have no padding.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string FormatDouble(double v) {
  std::string out;
  AppendDouble(out, v);
  return out;
}

namespace {
// Appends v in exactly `width` digits, zero-padded (v < 10^width).
void AppendDigits(std::string& out, long v, int width) {
  char buf[16];
  // Fills from the right, so 5 in width 2 gives 05. v must not be negative and width must fit buf.
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}
}  // namespace

void AppendTime(std::string& out, std::chrono::system_clock::time_point t, bool trim) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t frac = ns_total % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  long year = tm.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    out += fmt::format("{:04}", year);
  } else {
    AppendDigits(out, year, 4);
  }
  out += '-';
  AppendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  AppendDigits(out, tm.tm_mday, 2);
  out += 'T';
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
  int digits = 9;
  if (trim) {
    // Removing a zero also lowers the width, which keeps leading zeros: 5000000 ns ends as 5 in
    // three digits, .005. A zero fraction reaches width 0 and drops the dot.
    while (digits > 0 && frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
  }
  if (digits > 0) {
    out += '.';
    AppendDigits(out, static_cast<long>(frac), digits);
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    // The sign is already written, so the parts are taken from the magnitude: 19800 gives 05:30.
    // Leftover seconds of an offset are dropped.
    off = off < 0 ? -off : off;
    AppendDigits(out, off / 3600, 2);
    out += ':';
    AppendDigits(out, (off / 60) % 60, 2);
  }
}

std::string FormatTime(std::chrono::system_clock::time_point t, bool trim) {
  std::string out;
  AppendTime(out, t, trim);
  return out;
}

// Changes state, so it must run exactly once per key or value. A value after its key needs no
// comma, nor does one outside any container.
bool Writer::NeedsComma() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  if (first_.empty()) return false;
  bool comma = !first_.back();
  first_.back() = false;
  return comma;
}

void Writer::Separate() {
  if (NeedsComma()) out_ += ',';
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  // Pushed after Separate, which must settle the comma against the enclosing container.
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  bool comma = NeedsComma();
  if (Plain(k)) {
    AppendPlain(out_, k, comma, true);
  } else {
    if (comma) out_ += ',';
    AppendString(out_, k);
    out_ += ':';
  }
  // Set last, so that the next value skips the comma check that this key has already made.
  after_key_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  bool comma = NeedsComma();
  if (Plain(s)) {
    AppendPlain(out_, s, comma, false);
  } else {
    if (comma) out_ += ',';
    AppendString(out_, s);
  }
  return *this;
}
template <typename Integer>
Writer& Writer::Number(Integer v) {
  // Room for a comma and the longest 64-bit integer, 20 characters with its sign.
  char buf[24];
  char* p = buf;
  if (NeedsComma()) *p++ = ',';
  out_.append(buf, std::to_chars(p, buf + sizeof buf, v).ptr);
  return *this;
}
Writer& Writer::Int(int64_t v) { return Number(v); }
Writer& Writer::Uint(uint64_t v) { return Number(v); }
Writer& Writer::Double(double v) {
  Separate();
  AppendDouble(out_, v);
  return *this;
}
Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  // The text goes in unchecked and unescaped; it must be one complete JSON value.
  Separate();
  out_ += json;
  return *this;
}
Writer& Writer::Time(std::chrono::system_clock::time_point t) {
  Separate();
  out_ += '"';
  AppendTime(out_, t);
  out_ += '"';
  return *this;
}
Writer& Writer::Strings(const std::vector<std::string>* list) {
  // A null pointer gives null, while an empty list gives [].
  if (!list) return Null();
  BeginArray();
  for (const auto& s : *list) String(s);
  return EndArray();
}

}  // namespace nimbra::json
