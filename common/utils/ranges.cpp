/*
 * Turns one range item into two ordered 64-bit bounds. The header's templates trim the item, pass
 * it here and then check the upper bound against their element type. Since the bounds come back in
 * order, that single check covers both.
 */
#include "common/utils/ranges.h"

#include <charconv>

namespace nimbra::utils::detail {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

namespace {

// Cuts any mix of brackets and blanks, but not tabs: a tab beside the dash stays and fails the
// digit check.
std::string_view TrimBracket(std::string_view s) {
  constexpr std::string_view kCut = "[ ]";
  auto b = s.find_first_not_of(kCut);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kCut);
  return s.substr(b, e - b + 1);
}

// Unsigned decimal digits only (no sign), up to 64 bits.
bool ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Digits alone may still overflow; from_chars then reports an error.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<std::pair<uint64_t, uint64_t>> ParseRangeItem(std::string_view item) {
  // Only a wholly empty item means 0-0; in "-5" the empty first bound fails in ParseUint.
  if (item.empty()) return std::pair<uint64_t, uint64_t>{0, 0};
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t next = item.find('-', pos);
    parts.push_back(item.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (parts.size() > 2) return Failf("invalid range: {}", item);
  uint64_t v[2] = {0, 0};
  for (size_t i = 0; i < parts.size(); ++i)
    if (!ParseUint(TrimBracket(parts[i]), v[i])) return Failf("invalid range: {}", item);
  if (parts.size() == 1) return std::pair{v[0], v[0]};
  return std::pair{std::min(v[0], v[1]), std::max(v[0], v[1])};
}

}  // namespace nimbra::utils::detail
