/*
 * Decodes a JSON document holding one scalar into an optional bool or integer for the atomic
 * holders. Both decoders read a token, turn null into an empty optional, reject other kinds by
 * name and only then convert the text. They touch no holder, so a failed decode leaves the stored
 * value alone.
 */
#include "common/atomic/atomic.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "common/orderedmap/jsontext.h"

namespace nimbra::atomic::detail {
namespace {

using orderedmap::jsontext::Token;
using orderedmap::jsontext::TokenKind;

std::string_view KindName(const Token& t) {
  switch (t.kind) {
    case TokenKind::kDelim:
      return t.delim == '{' ? "object" : "array";
    case TokenKind::kString:
      return "string";
    case TokenKind::kNumber:
      return "number";
    case TokenKind::kBool:
      return "bool";
    case TokenKind::kNull:
      return "null";
  }
  return "value";
}

}  // namespace

Result<std::optional<bool>> DecodeJsonBool(std::string_view text) {
  NIMBRA_TRY(Token t, orderedmap::jsontext::ReadDocument(text));
  if (t.kind == TokenKind::kNull) return std::optional<bool>();
  if (t.kind != TokenKind::kBool) return Failf("json: cannot unmarshal {} into value of type bool", KindName(t));
  return std::optional<bool>(t.text == "true");
}

// Any width other than 64 gets the 32-bit range, though the error text names the width passed in.
Result<std::optional<int64_t>> DecodeJsonInt(std::string_view text, int bits) {
  NIMBRA_TRY(Token t, orderedmap::jsontext::ReadDocument(text));
  if (t.kind == TokenKind::kNull) return std::optional<int64_t>();
  const std::string type = fmt::format("int{}", bits);
  if (t.kind != TokenKind::kNumber) return Failf("json: cannot unmarshal {} into value of type {}", KindName(t), type);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), out);
  const int64_t lo = bits == 64 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int32_t>::min();
  const int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int32_t>::max();
  // Parsing must consume the whole token, so 1.5 and 1e3 fail where the digits stop. With 32 bits,
  // 2147483648 parses into the 64-bit result but exceeds hi by one.
  if (ec != std::errc() || end != t.text.data() + t.text.size() || out < lo || out > hi) {
    return Failf("json: cannot unmarshal number {} into value of type {}", t.text, type);
  }
  return std::optional<int64_t>(out);
}

}  // namespace nimbra::atomic::detail
