#include "component/wildcard/wildcard.h"

namespace nimbra::wildcard {
namespace {

// Linear backtracking to the most recent "*": enough because a later star can
// always absorb whatever an earlier one would have.
bool MatchByString(std::string_view pattern, std::string_view text) {
  size_t i = 0, k = 0;
  size_t star = std::string_view::npos, star_text = 0;
  while (i < text.size()) {
    if (k < pattern.size() && pattern[k] == '*') {
      star = k++;
      star_text = i;
    } else if (k < pattern.size() && (pattern[k] == '?' || pattern[k] == text[i])) {
      ++i;
      ++k;
    } else {
      if (star == std::string_view::npos) return false;
      i = ++star_text;
      k = star + 1;
    }
  }
  while (k < pattern.size() && pattern[k] == '*') ++k;
  return k == pattern.size();
}

}  // namespace

bool Match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern == "*" || pattern == text) return true;
  return MatchByString(pattern, text);
}

}  // namespace nimbra::wildcard
