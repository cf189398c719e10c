// The small JSON tokenizer and string writer behind OrderedMap's codecs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace nimbra::orderedmap::jsontext {

// Appends s as a JSON string literal the way a streaming encoder with HTML
// escaping writes it: <, >, & and U+2028/U+2029 as \u escapes, control
// bytes escaped, invalid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);

// Decodes a JSON string literal (quotes included).
Result<std::string> ParseString(std::string_view literal);

enum class TokenKind { kDelim, kString, kNumber, kBool, kNull };

struct Token {
  TokenKind kind;
  char delim = 0;
  std::string text;  // decoded string, or the literal's text
  bool IsDelim(char c) const { return kind == TokenKind::kDelim && delim == c; }
  // The type name that decoder messages give the token ("float64" for numbers).
  std::string_view DecoderTypeName() const;
};

// Reads a whole text holding one JSON value (blanks around it allowed), as a
// decoder of a complete document does. Objects and arrays come back as their
// opening delimiter, validated but not decoded.
Result<Token> ReadDocument(std::string_view text);

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  // The next token; separators (',' and ':') are consumed on the way.
  // ErrEOF at the end of input.
  Result<Token> Next();
  // The next non-blank byte after an optional separator, -1 at the end.
  int PeekNonSpace();
  // The raw text of the next complete value (after the key's colon).
  Result<std::string_view> Value();

 private:
  friend Result<Token> ReadDocument(std::string_view text);

  void SkipSpace();
  Result<size_t> ValueLen(size_t at, int depth) const;
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace nimbra::orderedmap::jsontext
