/*
 * Turns a domain name into lower-cased labels, and writes names lower-cased and reversed into a
 * caller's buffer. Split checks the edges, lower-cases into the inline or the heap buffer, then
 * cuts at the dots into views of that buffer, so the labels hold only until the next Split or the
 * end of the splitter. ValidAndSplitDomain copies them into strings for that reason. ReverseLower
 * fills exactly the bytes FoldedSize counts, so a caller sizes its buffer with that first.
 */
#include "component/trie/split.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/utils/unicode.h"

namespace nimbra::trie {
namespace detail {
namespace {

// Length of the valid UTF-8 sequence at s[i], 1 for an invalid byte.
size_t RuneLen(std::string_view s, size_t i, char32_t* rune) {
  size_t n = utils::DecodeRune(s, i, *rune);
  if (n == 0) *rune = static_cast<uint8_t>(s[i]);
  return n == 0 ? 1 : n;
}

}  // namespace

bool HasSpaceAtEdge(std::string_view s) { return utils::TrimUnicodeSpace(s).size() != s.size(); }

size_t FoldedSize(std::string_view in) {
  if (utils::IsAscii(in)) return in.size();
  size_t n = 0;
  std::string one;
  for (size_t i = 0; i < in.size();) {
    char32_t r;
    size_t len = RuneLen(in, i, &r);
    // Length 1 means an ASCII character or an invalid byte, and both stay one byte.
    if (len == 1) {
      ++n;
    } else {
      one.clear();
      utils::AppendRune(utils::LowerRune(r), one);
      n += one.size();
    }
    i += len;
  }
  return n;
}

void ReverseLower(std::string_view in, char* out) {
  if (utils::IsAscii(in)) {
    for (size_t i = 0, n = in.size(); i < n; ++i) out[n - 1 - i] = AsciiLower(in[i]);
    return;
  }
  // Characters are read forwards and placed from the back, each keeping its own byte order: "aé"
  // has size 3, so "a" goes to out[2] and the two bytes of "é" to out[0] and out[1].
  size_t n = FoldedSize(in);
  std::string one;
  for (size_t i = 0; i < in.size();) {
    char32_t r;
    size_t len = RuneLen(in, i, &r);
    if (len == 1) {
      out[--n] = AsciiLower(in[i]);
    } else {
      one.clear();
      utils::AppendRune(utils::LowerRune(r), one);
      n -= one.size();
      std::copy(one.begin(), one.end(), out + n);
    }
    i += len;
  }
}

bool LabelSplitter::Split(std::string_view domain) {
  count_ = 0;
  if (domain.empty() || domain.back() == '.' || HasSpaceAtEdge(domain)) return false;
  std::string_view lower;
  if (!utils::IsAscii(domain)) {
    // Folded as the host rules fold ("BÜCHER" is "bücher"), whose length
    // may differ from the name's.
    heap_buf_ = utils::ToLowerUtf8(domain);
    lower = heap_buf_;
  } else {
    char* buf = inline_buf_;
    if (domain.size() > kInlineBytes) {
      heap_buf_.resize(domain.size());
      buf = heap_buf_.data();
    }
    for (size_t i = 0; i < domain.size(); ++i) buf[i] = AsciiLower(domain[i]);
    lower = std::string_view(buf, domain.size());
  }

  // A name has one label more than dots: 63 dots still fit inline, 64 go to the heap.
  size_t dots = 0;
  for (char c : lower) dots += c == '.';
  std::string_view* labels = inline_labels_.v;
  if (dots + 1 > kInlineLabels) {
    heap_labels_.resize(dots + 1);
    labels = heap_labels_.data();
  }
  size_t start = 0;
  for (size_t i = 0; i <= lower.size(); ++i) {
    // The extra round at i == size closes the last label, which no dot follows.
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
