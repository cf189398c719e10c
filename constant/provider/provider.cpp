/*
 * Converts the provider enumerations to text and parses two of them, rule behaviour and rule
 * format, from text. Each ToString hands its own table to Pick, which checks the bounds, while the
 * parsers compare exact strings and return an error that quotes the rejected text.
 */
#include "constant/provider/provider.h"

#include <array>

#include <fmt/format.h>

namespace nimbra::constant::provider {

namespace {
// The enumerator's value is the table position, so each table must keep the order of its enum.
// With two entries, 1 gives the second text, while 2 and -1 give "Unknown".
template <size_t N>
std::string_view Pick(const std::array<std::string_view, N>& texts, int32_t v) {
  return v >= 0 && static_cast<size_t>(v) < N ? texts[static_cast<size_t>(v)] : "Unknown";
}
}  // namespace

std::string_view ToString(ProviderType t) {
  static constexpr std::array<std::string_view, 2> k{"Proxy", "Rule"};
  return Pick(k, static_cast<int32_t>(t));
}
std::string_view ToString(VehicleType t) {
  static constexpr std::array<std::string_view, 4> k{"File", "HTTP", "Compatible", "Inline"};
  return Pick(k, static_cast<int32_t>(t));
}
std::string_view ToString(RuleBehavior b) {
  static constexpr std::array<std::string_view, 3> k{"Domain", "IPCIDR", "Classical"};
  return Pick(k, static_cast<int32_t>(b));
}
std::string_view ToString(RuleFormat f) {
  static constexpr std::array<std::string_view, 3> k{"YamlRule", "TextRule", "MrsRule"};
  return Pick(k, static_cast<int32_t>(f));
}

// ToString does not round-trip through this: it gives "Domain", which is rejected here because of
// the capital.
Result<RuleBehavior> ParseBehavior(std::string_view s) {
  if (s == "domain") return RuleBehavior::Domain;
  if (s == "ipcidr") return RuleBehavior::IPCIDR;
  if (s == "classical") return RuleBehavior::Classical;
  return Failf("unsupported behavior type: {}", s);
}

Result<RuleFormat> ParseRuleFormat(std::string_view s) {
  if (s.empty() || s == "yaml") return RuleFormat::YamlRule;
  if (s == "text") return RuleFormat::TextRule;
  if (s == "mrs") return RuleFormat::MrsRule;
  return Failf("unsupported format type: {}", s);
}

}  // namespace nimbra::constant::provider
