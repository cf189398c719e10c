// The engine's enumerations read and written by name in profiles and
// records (common/structure).
#pragma once

#include <string>
#include <string_view>

#include "common/structure/structure.h"
#include "constant/metadata.h"

namespace nimbra::structure {

// Values go out through ToString and come back through a case-insensitive parser. DNSMode::Hosts
// is the exception: it formats as "hosts", a word ParseDNSMode rejects, so it cannot be read back.
template <>
struct TextCodec<constant::DNSMode> {
  static constexpr std::string_view kTypeName = "DNSMode";
  static Result<constant::DNSMode> Parse(std::string_view s) { return constant::ParseDNSMode(s); }
  static std::string Format(constant::DNSMode m) { return std::string(constant::ToString(m)); }
};
template <>
struct TextCodec<constant::FilterMode> {
  static constexpr std::string_view kTypeName = "FilterMode";
  static Result<constant::FilterMode> Parse(std::string_view s) { return constant::ParseFilterMode(s); }
  static std::string Format(constant::FilterMode m) { return std::string(constant::ToString(m)); }
};
// Format writes mixed case such as "System" and Parse ignores case, so a written value reads back;
// a number outside the enumeration formats as "unknown", which Parse refuses.
template <>
struct TextCodec<constant::TUNStack> {
  static constexpr std::string_view kTypeName = "TUNStack";
  static Result<constant::TUNStack> Parse(std::string_view s) { return constant::ParseTUNStack(s); }
  static std::string Format(constant::TUNStack m) { return std::string(constant::ToString(m)); }
};

}  // namespace nimbra::structure
