/*
 * Splits rule lines into keyword, payload, target and parameters, and supplies the letter-case
 * helpers that rule kinds use for comparing text. A line is first cut at every comma; for keywords
 * whose payload may itself hold commas, the pieces are then joined again. The case helpers work on
 * UTF-8 and tolerate invalid bytes, except ToUpper, which changes ASCII letters alone.
 */
#include <algorithm>

#include "rules/common/base.h"

#include "common/utils/unicode.h"

namespace nimbra::rules::common {
namespace {

// Yields at least one item: an empty line gives one empty item, and "a,,b" keeps the empty middle
// one. ParseRulePayload relies on this when it reads items[0].
std::vector<std::string> SplitTrim(std::string_view line) {
  std::vector<std::string> items;
  size_t pos = 0;
  for (;;) {
    size_t next = line.find(',', pos);
    std::string_view item = line.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    // Only the space character is trimmed: a tab stays part of the item.
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    items.emplace_back(item);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return items;
}

// Joins the half-open range from..to; an empty range gives an empty string. Spaces trimmed next to
// commas are not restored.
std::string Join(const std::vector<std::string>& items, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += items[i];
  }
  return out;
}

// Expects the keyword already upper-cased.
bool CommaPayload(std::string_view type) {
  return type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE" || type == "DOMAIN-REGEX" ||
         type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX";
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool needs_target) {
  RulePayload r;
  auto items = SplitTrim(line);
  // Upper-casing comes first, because the tests below compare against upper-case keywords.
  r.type = ToUpper(items[0]);
  if (items.size() == 1) return r;
  // MATCH has no payload, so its second item is the target, whatever needs_target says.
  if (r.type == "MATCH") {
    r.target = items[1];
    return r;
  }
  if (CommaPayload(r.type)) {
    if (needs_target) {
      // The target is the last item and everything between belongs to the payload.
      // "DOMAIN-REGEX,a{1,3},PROXY" splits into four items and gives payload "a{1,3}" and target
      // "PROXY". Such lines carry no parameters.
      r.target = items.back();
      r.payload = Join(items, 1, items.size() - 1);
    } else {
      r.payload = Join(items, 1, items.size());
    }
    return r;
  }
  r.payload = items[1];
  size_t params_from = 2;
  if (needs_target) {
    // A line too short for a target leaves it empty, and the caller has to notice.
    if (items.size() > 2) r.target = items[2];
    params_from = 3;
  }
  for (size_t i = params_from; i < items.size(); ++i) r.params.push_back(items[i]);
  return r;
}

RuleParams ParseParams(const std::vector<std::string>& params) {
  RuleParams p;
  // Words are compared exactly; unknown ones are ignored and repeats change nothing.
  for (const auto& s : params) {
    if (s == kParamSrc) p.is_src = true;
    if (s == kParamNoResolve) p.no_resolve = true;
  }
  // Matching on the source implies no-resolve, even when that word is absent.
  if (p.is_src) p.no_resolve = true;
  return p;
}

std::string ToLower(std::string_view s) { return utils::ToLowerUtf8(s); }

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each text has its own index, because the two cases of a letter can differ in encoded length.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = 0, y = 0;  // left unset or partial on invalid bytes
    size_t n = utils::DecodeRune(a, i, x), m = utils::DecodeRune(b, j, y);
    // A length of 0 marks bytes that do not decode. If just one side fails, the texts differ.
    if (n == 0 || m == 0) {
      // Invalid bytes compare as themselves.
      if (n != m || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (x != y && utils::LowerRune(x) != utils::LowerRune(y)) return false;
    i += n, j += m;
  }
  // Both texts must be used up: "ab" against "abc" leaves j at 2 and is unequal.
  return i == a.size() && j == b.size();
}

std::string_view Fold(std::string_view s, std::string& buf) {
  bool plain = std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to non-ASCII text, whose case one byte cannot show, so they take
    // the full conversion.
    return u >= 0x80 || (c >= 'A' && c <= 'Z');
  });
  if (plain) return s;
  buf = ToLower(s);
  return buf;
}

}  // namespace nimbra::rules::common
