/*
 * Converts routing modes to text and back; the parser compares its lower-cased input with
 * ToString's words, so both directions share one spelling.
 */
#include "tunnel/mode.h"

#include <algorithm>
#include <cctype>

#include "constant/metadata.h"

namespace nimbra::tunnel {

std::string_view ToString(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global: return "global";
    case TunnelMode::Rule: return "rule";
    case TunnelMode::Direct: return "direct";
  }
  // Reached only by a value outside the enumerators, such as a cast 3.
  return "Unknown";
}

Result<> UnmarshalText(std::string_view text, TunnelMode& out) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto m : {TunnelMode::Global, TunnelMode::Rule, TunnelMode::Direct}) {
    if (lower == ToString(m)) {
      out = m;
      return Ok();
    }
  }
  return Fail(constant::ErrInvalidMode);
}

}  // namespace nimbra::tunnel
