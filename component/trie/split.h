// Domain-name splitting shared by the trie and the domain set.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::trie {

// Labels of a name in textual order, lower-cased (Unicode simple lower
// case, as the host rules fold); false when the name ends
// with ".", starts or ends with white space, or has an empty label other
// than the first (a single empty label, the empty name, is refused too).
std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain);

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

namespace detail {

bool HasSpaceAtEdge(std::string_view s);

// ValidAndSplitDomain without heap allocation for ordinary names: the
// lower-cased copy and the label views live in the object (lookup hot path).
class LabelSplitter {
 public:
  bool Split(std::string_view domain);
  std::span<const std::string_view> Labels() const { return {labels_, count_}; }

 private:
  static constexpr size_t kInlineBytes = 256;
  static constexpr size_t kInlineLabels = 64;
  char inline_buf_[kInlineBytes];
  std::string heap_buf_;
  // Left unconstructed: only the first count_ views are ever written and read.
  union InlineLabels {
    InlineLabels() {}
    std::string_view v[kInlineLabels];
  } inline_labels_;
  std::vector<std::string_view> heap_labels_;
  const std::string_view* labels_ = inline_labels_.v;
  size_t count_ = 0;
};

// The length of `in` lower-cased as the host rules do (Unicode simple lower
// case): in.size() for ASCII text, which is what names nearly always are.
size_t FoldedSize(std::string_view in);
// Writes `in` reversed by UTF-8 characters (an invalid byte counts as one
// character) and lower-cased into out[0, FoldedSize(in)).
void ReverseLower(std::string_view in, char* out);

}  // namespace detail
}  // namespace nimbra::trie
