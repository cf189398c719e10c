/*
 * Scans JSON text in place and writes JSON string literals. Reader keeps a cursor over a borrowed
 * view; Next and Value ask ValueLen how many bytes the value at the cursor takes, then cut out
 * that slice and move past it. ValueLen checks syntax as it measures, using StringLen and
 * NumberLen and recursing into containers. String tokens are decoded by ParseString, while
 * numbers, booleans and null stay as text. The input must outlive the Reader and the views that
 * Value returns.
 */
#include "common/orderedmap/jsontext.h"

#include <cstdint>

#include <fmt/format.h>

namespace nimbra::orderedmap::jsontext {
namespace {

// Bounds the recursion of ValueLen, and with it the stack that nested input can use.
constexpr int kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Renders one byte for an error message; a line feed, for example, comes out as '\x0a'.
std::string Quoted(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20) return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  return fmt::format("'{}'", c);
}

// Decodes one UTF-8 sequence at s[i]; returns its length and sets cp, or 0
// when the bytes are not valid UTF-8.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  // Has no bounds check: the caller passes i < s.size(), and later bytes are read only after the
  // length test below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n;
  // The smallest code point that needs n bytes. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // Each continuation byte adds six bits: C3 A9 starts as 3 and ends as 3 << 6 | 0x29 = 0xE9.
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // Surrogates and values above 0x10FFFF fit the bit pattern but are not valid in UTF-8.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Does not check cp, so callers replace lone surrogates first. U+1F600 becomes F0 9F 98 80.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits, highest first: 00e9 gives 0xE9. After false, v may be untouched or half
// built and must not be used.
bool Hex4(std::string_view s, size_t at, uint32_t& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < 4; k++) {
    int d = HexDigit(s[at + k]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return true;
}

// Length of a string literal at s[at] (a quote), 0 when malformed; sets
// truncated when the input ended inside it.
size_t StringLen(std::string_view s, size_t at, bool& truncated) {
  truncated = false;
  for (size_t i = at + 1; i < s.size(); i++) {
    const char c = s[i];
    // Both quotes count, so even an empty literal has length 2 and 0 is free to mean failure.
    if (c == '"') return i + 1 - at;
    if (static_cast<unsigned char>(c) < 0x20) return 0;
    if (c == '\\') {
      // Stepping onto the escaped character keeps an escaped quote from ending the literal.
      if (++i >= s.size()) break;
      if (s[i] == 'u') {
        uint32_t v;
        // i is on the u, so the last digit sits at i + 4. Input that stops before it counts as
        // truncated, whatever the digits are.
        if (i + 4 >= s.size()) break;
        if (!Hex4(s, i + 1, v)) return 0;
        i += 4;
      } else if (std::string_view("\"\\/bfnrt").find(s[i]) == std::string_view::npos) {
        return 0;
      }
    }
  }
  truncated = true;
  return 0;
}

// Length of the number at s[at], 0 when malformed; -1.5e+3 gives 7. What follows is not examined:
// 01 gives 1, because a leading zero ends the integer part, and the caller then meets the second
// digit as a stray character.
size_t NumberLen(std::string_view s, size_t at) {
  size_t i = at;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') i++;
  if (i < s.size() && s[i] == '0') {
    i++;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    if (digits() == 0) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (digits() == 0) return 0;
  }
  return i - at;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = DecodeRune(s, i, cp);
    // Only one byte is skipped, so decoding resumes at the next one and two stray bytes give two
    // replacements.
    if (n == 0) {
      out += "\\ufffd";
      i++;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

Result<std::string> ParseString(std::string_view lit) {
  bool truncated;
  // The literal must span the whole text, so anything after the closing quote fails. The loop
  // below relies on this check: it reads past a backslash without a bounds test and ignores the
  // result of the first Hex4.
  if (lit.empty() || lit[0] != '"' || StringLen(lit, 0, truncated) != lit.size()) {
    return Failf("invalid JSON string literal");
  }
  std::string out;
  for (size_t i = 1; i + 1 < lit.size(); i++) {
    char c = lit[i];
    if (c != '\\') {
      uint32_t cp;
      size_t n = DecodeRune(lit, i, cp);
      if (n == 0) {
        AppendUtf8(out, 0xfffd);
      } else {
        out.append(lit.substr(i, n));
        // The loop's own increment accounts for the last byte.
        i += n - 1;
      }
      continue;
    }
    c = lit[++i];
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t v;
        Hex4(lit, i + 1, v);
        i += 4;
        if (v >= 0xd800 && v < 0xdc00) {
          uint32_t lo;
          if (i + 6 < lit.size() && lit[i + 1] == '\\' && lit[i + 2] == 'u' && Hex4(lit, i + 3, lo) && lo >= 0xdc00 &&
              lo < 0xe000) {
            // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
            // 0x1F600.
            v = 0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00);
            i += 6;
          } else {
            // Here i stays on the last digit, so whatever follows the unpaired half is decoded on
            // its own.
            v = 0xfffd;
          }
        } else if (v >= 0xdc00 && v < 0xe000) {
          v = 0xfffd;
        }
        AppendUtf8(out, v);
        break;
      }
      default:
        out += c;  // " \ /
    }
  }
  return out;
}

std::string_view Token::DecoderTypeName() const {
  switch (kind) {
    case TokenKind::kDelim:
      return "json.Delim";
    case TokenKind::kString:
      return "string";
    case TokenKind::kNumber:
      return "float64";
    case TokenKind::kBool:
      return "bool";
    case TokenKind::kNull:
      return "<nil>";
  }
  return "<nil>";
}

void Reader::SkipSpace() {
  while (pos_ < in_.size() && IsSpace(in_[pos_])) pos_++;
}

int Reader::PeekNonSpace() {
  SkipSpace();
  // Takes one comma at most. The cursor moves past blanks and comma for good, but the returned
  // byte is left for Next to read.
  if (pos_ < in_.size() && in_[pos_] == ',') {
    pos_++;
    SkipSpace();
  }
  // The cast keeps bytes from 0x80 up positive, so none can be mistaken for -1.
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

Result<Token> Reader::Next() {
  if (PeekNonSpace() < 0) return Fail(ErrEOF);
  const char c = in_[pos_];
  if (c == '{' || c == '}' || c == '[' || c == ']') {
    pos_++;
    return Token{TokenKind::kDelim, c, {}};
  }
  // Brackets were handled above, so this measures a single scalar. If it fails, the cursor stays
  // at the start of the value.
  NIMBRA_TRY(size_t n, ValueLen(pos_, 0));
  std::string_view raw = in_.substr(pos_, n);
  pos_ += n;
  if (c == '"') {
    NIMBRA_TRY(std::string s, ParseString(raw));
    return Token{TokenKind::kString, 0, std::move(s)};
  }
  if (c == 't' || c == 'f') return Token{TokenKind::kBool, 0, std::string(raw)};
  if (c == 'n') return Token{TokenKind::kNull, 0, std::string(raw)};
  return Token{TokenKind::kNumber, 0, std::string(raw)};
}

Result<std::string_view> Reader::Value() {
  SkipSpace();
  // A key has to be followed by a value, so running out here is an unexpected end rather than the
  // plain ErrEOF of Next.
  if (pos_ >= in_.size()) return Fail(ErrUnexpectedEOF);
  if (in_[pos_] != ':') return Failf("invalid character {} after object key", Quoted(in_[pos_]));
  pos_++;
  SkipSpace();
  NIMBRA_TRY(size_t n, ValueLen(pos_, 0));
  std::string_view raw = in_.substr(pos_, n);
  pos_ += n;
  return raw;
}

// Measures the value starting at at without moving the cursor: [1,2] gives 5. There must be no
// blank at that position, so callers skip blanks first.
Result<size_t> Reader::ValueLen(size_t at, int depth) const {
  if (depth > kMaxDepth) return Failf("exceeded max depth");
  if (at >= in_.size()) return Fail(ErrUnexpectedEOF);
  const char c = in_[at];
  if (c == '"') {
    bool truncated;
    size_t n = StringLen(in_, at, truncated);
    if (truncated) return Fail(ErrUnexpectedEOF);
    if (n == 0) return Failf("invalid character in string literal");
    return n;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t n = NumberLen(in_, at);
    if (n == 0) {
      if (at + 1 >= in_.size()) return Fail(ErrUnexpectedEOF);
      return Failf("invalid character {} in numeric literal", Quoted(in_[at + 1]));
    }
    return n;
  }
  for (std::string_view lit : {"true", "false", "null"}) {
    if (c != lit[0]) continue;
    // substr stops at the end of input, so a final tru equals the start of true and counts as cut
    // off, while trux is a wrong literal.
    std::string_view have = in_.substr(at, lit.size());
    if (have == lit) return lit.size();
    if (lit.substr(0, have.size()) == have) return Fail(ErrUnexpectedEOF);
    return Failf("invalid character in literal {}", lit);
  }
  if (c != '{' && c != '[') return Failf("invalid character {} looking for beginning of value", Quoted(c));
  const char close = c == '{' ? '}' : ']';
  size_t i = at + 1;
  auto skip = [&] {
    while (i < in_.size() && IsSpace(in_[i])) i++;
  };
  skip();
  // The only place where an empty container is accepted. After a comma the loop demands another
  // element, so [1,] fails.
  if (i < in_.size() && in_[i] == close) return i + 1 - at;
  for (;;) {
    skip();
    if (c == '{') {
      if (i >= in_.size()) return Fail(ErrUnexpectedEOF);
      if (in_[i] != '"') return Failf("invalid character {} looking for beginning of object key string", Quoted(in_[i]));
      // The byte is known to be a quote, so this measures just the key string.
      NIMBRA_TRY(size_t kn, ValueLen(i, depth + 1));
      i += kn;
      skip();
      if (i >= in_.size()) return Fail(ErrUnexpectedEOF);
      if (in_[i] != ':') return Failf("invalid character {} after object key", Quoted(in_[i]));
      i++;
      skip();
    }
    NIMBRA_TRY(size_t vn, ValueLen(i, depth + 1));
    i += vn;
    skip();
    if (i >= in_.size()) return Fail(ErrUnexpectedEOF);
    if (in_[i] == close) return i + 1 - at;
    if (in_[i] != ',') {
      return Failf("invalid character {} after {} value", Quoted(in_[i]), c == '{' ? "object key:value pair" : "array element");
    }
    i++;
  }
}

Result<Token> ReadDocument(std::string_view text) {
  Reader r(text);
  r.SkipSpace();
  if (r.pos_ >= text.size()) return Failf("unexpected end of JSON input");
  const char c = text[r.pos_];
  Result<Token> tok = Token{TokenKind::kDelim, c, {}};
  if (c == '{' || c == '[') {
    // Next would consume only the opening bracket, so a container is measured as a whole here and
    // tok keeps just its delimiter.
    auto n = r.ValueLen(r.pos_, 0);
    if (n) {
      r.pos_ += *n;
    } else {
      tok = Fail(n.error());
    }
  } else {
    tok = r.Next();
  }
  if (!tok) {
    if (tok.error().Is(ErrUnexpectedEOF)) return Failf("unexpected end of JSON input");
    return tok;
  }
  r.SkipSpace();
  if (r.pos_ < text.size()) return Failf("invalid character {} after top-level value", Quoted(text[r.pos_]));
  return tok;
}

}  // namespace nimbra::orderedmap::jsontext
