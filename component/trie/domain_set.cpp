/*
 * Answers whether a host name is covered by a set of domain patterns, using a trie packed into bit
 * arrays instead of linked nodes. The builder folds and reverses the patterns into one buffer;
 * Finish sorts them and emits the trie level by level, a 0 bit and a label byte per child, then a
 * 1 bit closing the node. Rank and select over that bitmap replace child pointers, so BuildIndexes
 * must run once the bitmap is complete and before a lookup. The binary form leaves the indexes
 * out, and reading rebuilds them.
 */
#include "component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>

#include "component/trie/split.h"

namespace nimbra::trie {
namespace {

// Ranks are 32-bit, so a bitmap stays below 2^31 bits.
constexpr int64_t kMaxWords = int64_t{1} << 25;
constexpr int64_t kMaxLabels = int64_t{1} << 31;

void SetBit(std::vector<uint64_t>& bm, size_t i) {
  if (i / 64 >= bm.size()) bm.resize(i / 64 + 1);
  bm[i / 64] |= uint64_t{1} << (i % 64);
}

// kSelectInByte[b][r]: position of the r-th set bit of byte b.
constexpr auto kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int r = 0;
    for (int i = 0; i < 8; ++i)
      if (b & (1 << i)) t[b][r++] = uint8_t(i);
  }
  return t;
}();

// Position of the r-th set bit of x (r < popcount(x)).
unsigned SelectInWord(uint64_t x, unsigned r) {
  // These steps leave in each byte of b its own count of ones. With x = 0x1203 and r = 3, bytes 0
  // and 1 hold two ones each, so the running totals are 2 and 4. The scan stops at byte 1 with two
  // ones before it, and row 0x12 gives bit 4 for the remaining rank 1: position 12.
  uint64_t b = x - ((x >> 1) & 0x5555555555555555ULL);
  b = (b & 0x3333333333333333ULL) + ((b >> 2) & 0x3333333333333333ULL);
  b = (b + (b >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  uint64_t prefix = b * 0x0101010101010101ULL;  // byte i: ones in bytes 0..i
  unsigned byte = 0;
  while (byte < 7 && ((prefix >> (8 * byte)) & 0xFF) <= r) ++byte;
  unsigned before = byte ? unsigned((prefix >> (8 * (byte - 1))) & 0xFF) : 0;
  return byte * 8 + kSelectInByte[(x >> (8 * byte)) & 0xFF][r - before];
}

void PutU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// What a stream reader returns when it runs dry: nothing left at all is the
// end of input, a partial field an unexpected end.
Error ShortInput(std::string_view in) { return in.empty() ? Error(ErrEOF) : Error(ErrUnexpectedEOF); }

Result<int64_t> ReadCount(std::string_view& in, int64_t ceiling) {
  if (in.size() < 8) return Fail(ShortInput(in));
  auto n = static_cast<int64_t>(GetU64(in.data()));
  in.remove_prefix(8);
  // A count with its top bit set became negative in the cast and is refused here along with zero.
  if (n < 1 || n > ceiling) return Fail(ErrLengthInvalid);
  return n;
}

Result<std::vector<uint64_t>> ReadWords(std::string_view& in) {
  NIMBRA_TRY(int64_t n, ReadCount(in, kMaxWords));
  if (in.size() < size_t(n) * 8) return Fail(ShortInput(in));
  std::vector<uint64_t> words(static_cast<size_t>(n));
  for (auto& w : words) {
    w = GetU64(in.data());
    in.remove_prefix(8);
  }
  return words;
}

}  // namespace

std::shared_ptr<DomainSet> DomainSet::Build(std::vector<std::string> patterns) {
  DomainSetBuilder b;
  size_t bytes = 0;
  for (const auto& p : patterns) bytes += p.size();
  b.Reserve(patterns.size(), bytes);
  for (const auto& p : patterns) b.Add(p);  // a trie's patterns are far shorter
  patterns = {};
  return b.Finish();
}

void DomainSetBuilder::Reserve(size_t patterns, size_t bytes) {
  keys_.reserve(patterns);
  text_.reserve(bytes);
}

bool DomainSetBuilder::Add(std::string_view pattern) {
  const size_t n = detail::FoldedSize(pattern);
  // Key::len has 24 bits, so 2^24 - 1 is the longest length it can hold.
  if (n >= kMaxPattern) return false;
  size_t at = text_.size();
  text_.resize(at + n);
  detail::ReverseLower(pattern, text_.data() + at);
  uint64_t head = 0;
  // "ab" becomes 0x6162000000000000. With the first byte on top, comparing two heads as numbers
  // orders them as their bytes would.
  for (size_t i = 0; i < 8; ++i) head = (head << 8) | (i < n ? uint8_t(text_[at + i]) : 0);
  keys_.push_back({head, at, n});
  return true;
}

std::shared_ptr<DomainSet> DomainSetBuilder::Finish() {
  if (keys_.empty()) return nullptr;
  auto text = [&](const Key& k) { return std::string_view(text_.data() + k.off, k.len); };
  // Most comparisons end in the inline head, without touching the text.
  std::sort(keys_.begin(), keys_.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    return text(a) < text(b);
  });
  // The layout below depends on unique keys: a range then has at most one key that ends at its
  // node, and sorting has put it first.
  keys_.erase(std::unique(keys_.begin(), keys_.end(),
                          [&](const Key& a, const Key& b) { return a.head == b.head && text(a) == text(b); }),
              keys_.end());
  const std::vector<Key>& keys = keys_;
  auto at = [&](const Key& k, size_t col) {
    return col < 8 ? char((k.head >> (8 * (7 - col))) & 0xFF) : text_[k.off + col];
  };

  auto set = std::make_shared<DomainSet>();
  struct Range {
    size_t start, end, col;
  };
  // Each range covers the keys that share their first col bytes and stands for one node. Ranges
  // are queued in the order labels are written, so the n-th label, counted from 1, leads to node
  // n. The reversed keys "b" and "ba" give the bits 0 1 0 1 1, the labels "ba", and leaves at
  // nodes 1 and 2.
  std::deque<Range> queue{{0, keys.size(), 0}};
  size_t node = 0, bit = 0;
  for (; !queue.empty(); queue.pop_front(), ++node) {
    Range r = queue.front();
    if (keys[r.start].len == r.col) {
      SetBit(set->leaves_, node);
      ++r.start;
    }
    for (size_t j = r.start; j < r.end;) {
      size_t run = j;
      char c = at(keys[j], r.col);
      while (run < r.end && at(keys[run], r.col) == c) ++run;
      queue.push_back({j, run, r.col + 1});
      set->labels_.push_back(c);
      ++bit;  // a 0 bit per label
      j = run;
    }
    SetBit(set->label_bitmap_, bit++);
  }
  keys_ = {};
  text_ = {};
  if (set->leaves_.empty()) set->leaves_.resize(1);
  // Growth by doubling leaves up to half of each array unused.
  set->leaves_.shrink_to_fit();
  set->label_bitmap_.shrink_to_fit();
  set->labels_.shrink_to_fit();
  set->BuildIndexes();
  return set;
}

void DomainSet::BuildIndexes() {
  ranks_.assign(label_bitmap_.size() + 1, 0);
  selects_.clear();
  size_t ones = 0;
  for (size_t w = 0; w < label_bitmap_.size(); ++w) {
    ranks_[w] = uint32_t(ones);
    uint64_t x = label_bitmap_[w];
    unsigned c = unsigned(std::popcount(x));
    // Sample every 64th one: record the word that holds it.
    size_t next_sample = selects_.size() * 64;
    // With 40 ones in each of two words, one 0 is sampled in word 0 and one 64 in word 1, so
    // selects_ is 0, 1.
    while (next_sample < ones + c) {
      selects_.push_back(uint32_t(w));
      next_sample += 64;
    }
    ones += c;
  }
  ranks_[label_bitmap_.size()] = uint32_t(ones);
  ones_ = ones;
}

size_t DomainSet::Rank1(size_t p) const {
  size_t w = p / 64;
  if (w >= label_bitmap_.size()) return ones_;
  size_t r = ranks_[w];
  if (p % 64) r += size_t(std::popcount(label_bitmap_[w] & ((uint64_t{1} << (p % 64)) - 1)));
  return r;
}

size_t DomainSet::Select1(size_t k) const {
  if (k >= ones_) return SIZE_MAX;
  // The sample names the word of the nearest multiple of 64 at or below k. The walk forward ends
  // because the last rank entry is ones_, which exceeds k.
  size_t w = selects_[k / 64];
  while (ranks_[w + 1] <= k) ++w;
  return w * 64 + SelectInWord(label_bitmap_[w], unsigned(k - ranks_[w]));
}

// A node's labels begin right after the 1 that closes the node before it. SIZE_MAX means the
// bitmap has too few ones for this node.
size_t DomainSet::NodeStart(size_t node) const {
  if (node == 0) return 0;
  size_t s = Select1(node - 1);
  return s == SIZE_MAX ? SIZE_MAX : s + 1;
}

bool DomainSet::Has(std::string_view host) const {
  char stack_buf[256];
  std::string heap;
  char* buf = stack_buf;
  const size_t n = detail::FoldedSize(host);
  if (n > sizeof(stack_buf)) {
    heap.resize(n);
    buf = heap.data();
  }
  detail::ReverseLower(host, buf);
  std::string_view key(buf, n);

  struct Saved {
    size_t pos, idx;
  };
  Saved stack_saved[32];
  std::vector<Saved> more;
  size_t saved = 0;
  // The first 32 entries stay on the stack and later ones spill into the vector. The counter
  // covers both, so pop can tell from it where the newest lies.
  auto push = [&](Saved s) {
    if (saved < 32) stack_saved[saved] = s;
    else more.push_back(s);
    ++saved;
  };
  auto pop = [&] {
    --saved;
    if (saved < 32) return stack_saved[saved];
    Saved s = more.back();
    more.pop_back();
    return s;
  };

  const size_t nbits = label_bitmap_.size() * 64;
  size_t node = 0, pos = 0;
  for (size_t i = 0; i < key.size();) {
    char c = key[i];
    bool advanced = false;
    while (!advanced) {
      if (pos >= nbits) return false;  // a malformed set read from a stream
      if (Bit(label_bitmap_, pos)) {
        // The node's labels ran out: fall back to the most recent "*".
        for (;;) {
          if (saved == 0) return false;
          Saved s = pop();
          // The zeros up to and including the label's own bit give the child's number. In the bits
          // 0 1 0 1 1, the label at position 2 leads to node 3 - 1 = 2.
          size_t child = (s.pos + 1) - Rank1(s.pos + 1);
          // "*" stands for one whole label, so the host is skipped to its next dot and the walk
          // resumes at the "." below the star.
          size_t j = key.find('.', s.idx);
          if (j == std::string_view::npos) {
            if (Bit(leaves_, child)) return true;
            continue;  // same ending bit: next saved "*"
          }
          size_t p = NodeStart(child);
          if (p == SIZE_MAX) return false;
          bool found = false;
          for (; p < nbits && !Bit(label_bitmap_, p); ++p) {
            if (p - child >= labels_.size()) return false;
            if (labels_[p - child] == '.') {
              found = true;
              break;
            }
          }
          if (!found) return false;
          node = child;
          pos = p;
          i = j;
          c = key[i];
          break;
        }
        continue;
      }
      // One 1 precedes pos for each earlier node, so the difference is the label's index and
      // cannot go below zero. Zero padding in the last word also reads as labels, hence the bound.
      if (pos - node >= labels_.size()) return false;
      char label = labels_[pos - node];
      // Labels of a node are in byte order, where "*" and "+" come before "-", ".", digits and
      // letters, so a built set shows its wildcards before one of those can match.
      if (label == '+') return true;
      if (label == '*') {
        push({pos, i});
        ++pos;
      } else if (label == c) {
        node = (pos + 1) - Rank1(pos + 1);
        pos = NodeStart(node);
        if (pos == SIZE_MAX) return false;
        advanced = true;
      } else {
        ++pos;
      }
    }
    ++i;
  }
  return Bit(leaves_, node);
}

void DomainSet::WriteBin(std::string& out) const {
  out.push_back(1);
  PutU64(out, leaves_.size());
  for (auto w : leaves_) PutU64(out, w);
  PutU64(out, label_bitmap_.size());
  for (auto w : label_bitmap_) PutU64(out, w);
  PutU64(out, labels_.size());
  out += labels_;
}

size_t DomainSet::MemoryBytes() const {
  return (leaves_.size() + label_bitmap_.size()) * 8 + labels_.size() +
         (ranks_.size() + selects_.size()) * 4;
}

Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::string_view& in) {
  // Parsing advances a copy, so the caller's view stays where it was when an error is returned.
  std::string_view rest = in;
  if (rest.empty()) return Fail(ErrEOF);
  if (rest[0] != 1) return Fail(ErrVersionInvalid);
  rest.remove_prefix(1);
  auto set = std::make_shared<DomainSet>();
  NIMBRA_TRY(set->leaves_, ReadWords(rest));
  NIMBRA_TRY(set->label_bitmap_, ReadWords(rest));
  NIMBRA_TRY(int64_t n, ReadCount(rest, kMaxLabels));
  if (rest.size() < size_t(n)) return Fail(ShortInput(rest));
  set->labels_.assign(rest.data(), size_t(n));
  rest.remove_prefix(size_t(n));
  set->BuildIndexes();
  in = rest;
  return set;
}

}  // namespace nimbra::trie
