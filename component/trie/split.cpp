#include "component/trie/split.h"

#include <cstdint>
#include <memory>

namespace nimbra::trie {
namespace detail {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the valid UTF-8 sequence at s[i], 1 for an invalid byte.
size_t RuneLen(std::string_view s, size_t i, char32_t* rune) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  *rune = c;
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 1;
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 1;
  *rune = r;
  return n;
}

}  // namespace

bool HasSpaceAtEdge(std::string_view s) {
  if (s.empty()) return false;
  char32_t r;
  RuneLen(s, 0, &r);
  if (IsSpaceRune(r)) return true;
  // The last character starts at most 4 bytes from the end.
  size_t start = s.size() - 1;
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    size_t i = s.size() - back;
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) {
      if (i + RuneLen(s, i, &r) == s.size()) start = i;
      break;
    }
  }
  RuneLen(s, start, &r);
  return IsSpaceRune(r);
}

void ReverseLower(std::string_view in, char* out) {
  size_t n = in.size();
  for (size_t i = 0; i < n;) {
    char32_t r;
    size_t len = RuneLen(in, i, &r);
    char* dst = out + (n - i - len);
    for (size_t k = 0; k < len; ++k) dst[k] = AsciiLower(in[i + k]);
    i += len;
  }
}

bool LabelSplitter::Split(std::string_view domain) {
  count_ = 0;
  if (domain.empty() || domain.back() == '.' || HasSpaceAtEdge(domain)) return false;
  char* buf = inline_buf_;
  if (domain.size() > kInlineBytes) {
    heap_buf_.resize(domain.size());
    buf = heap_buf_.data();
  }
  for (size_t i = 0; i < domain.size(); ++i) buf[i] = AsciiLower(domain[i]);
  std::string_view lower(buf, domain.size());

  size_t dots = 0;
  for (char c : lower) dots += c == '.';
  std::string_view* labels = inline_labels_.v;
  if (dots + 1 > kInlineLabels) {
    heap_labels_.resize(dots + 1);
    labels = heap_labels_.data();
  }
  size_t start = 0;
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || lower[i] == '.') {
      std::string_view label = lower.substr(start, i - start);
      if (label.empty() && count_ > 0) return false;  // empty label after the first
      std::construct_at(&labels[count_++], label);
      start = i + 1;
    }
  }
  labels_ = labels;
  return true;
}

}  // namespace detail

std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain) {
  detail::LabelSplitter sp;
  if (!sp.Split(domain)) return {{}, false};
  std::vector<std::string> out;
  out.reserve(sp.Labels().size());
  for (auto l : sp.Labels()) out.emplace_back(l);
  return {std::move(out), true};
}

}  // namespace nimbra::trie
