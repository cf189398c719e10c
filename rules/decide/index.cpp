/*
 * Builds and searches the tables that tell which positions of a rule list match a name, a keyword
 * or an address prefix. Each Build sorts the pending records, lays them out in flat arrays and
 * drops them, so adding has to be finished first. Positions under one key stay ascending, which
 * NextIn relies on for its binary search.
 */
#include "rules/decide/index.h"

#include <cstring>
#include <tuple>

namespace nimbra::rules::decide {
namespace {

// Folds the high bits down, since the slot index takes only the low bits of the result.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// For positions 3, 8, 20, from 9 gives 20 and from 21 gives none. The check against back
// guarantees that lower_bound finds an element to dereference.
uint32_t NextIn(Positions p, uint32_t from, uint32_t none) {
  if (p.empty() || p.back() < from) return none;
  if (p.front() >= from) return p.front();
  return *std::lower_bound(p.begin(), p.end(), from);
}

// Bytes go in last to first, so a walk from the end of a.b.com passes through the hash of b.com.
// Lookups have to feed their text in the same order.
uint64_t HashOf(std::string_view s) {
  SuffixHash h;
  for (size_t i = s.size(); i-- > 0;) h.Feed(s[i]);
  return h.Value();
}

// ---- NameTable

void NameTable::Build() {
  std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.key != b.key) return a.key < b.key;
    return a.position < b.position;
  });
  entries_.clear();
  positions_.clear();
  positions_.reserve(pending_.size());
  size_t longest = 0;
  for (size_t i = 0; i < pending_.size();) {
    size_t j = i;
    while (j < pending_.size() && pending_[j].hash == pending_[i].hash && pending_[j].key == pending_[i].key) {
      positions_.push_back(pending_[j].position);
      ++j;
    }
    const auto& p = pending_[i];
    // The entry points at the key's bytes without copying them, so that text must outlive the
    // table.
    entries_.push_back({p.hash, p.key.data(), uint32_t(p.key.size()), uint32_t(positions_.size() - (j - i)),
                        uint32_t(j - i)});
    longest = std::max(longest, p.key.size());
    i = j;
  }
  pending_.clear();
  pending_.shrink_to_fit();
  lengths_.assign(entries_.empty() ? 0 : longest + 1, false);
  for (const auto& e : entries_) lengths_[e.size] = true;
  // Five entries give 16 slots and mask 15. At least half the slots stay free, so a probe for an
  // absent key ends; a slot holds the entry's index plus one, 0 meaning free.
  size_t slots = 2;
  while (slots < entries_.size() * 2) slots <<= 1;
  mask_ = slots - 1;
  slots_.assign(slots, 0);
  for (size_t e = 0; e < entries_.size(); ++e) {
    uint64_t i = Mix(entries_[e].hash) & mask_;
    while (slots_[i]) i = (i + 1) & mask_;
    slots_[i] = uint32_t(e + 1);
  }
}

Positions NameTable::Find(std::string_view key, uint64_t hash) const {
  if (entries_.empty() || !HasLength(key.size())) return {};
  for (uint64_t i = Mix(hash) & mask_; slots_[i]; i = (i + 1) & mask_) {
    const Entry& e = entries_[slots_[i] - 1];
    if (e.hash == hash && e.size == key.size() && std::memcmp(e.key, key.data(), key.size()) == 0)
      return {positions_.data() + e.first, e.count};
  }
  return {};
}

// ---- KeywordAutomaton

uint32_t KeywordAutomaton::Child(uint32_t node, unsigned char c) const {
  // 0 can stand for no child because the root is nobody's child. Other nodes' children lie side by
  // side in ascending byte order, as the binary search needs.
  if (node == 0) return root_[c];
  uint32_t lo = child_begin_[node], hi = lo + child_count_[node];
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (label_[mid] < c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < child_begin_[node] + child_count_[node] && label_[lo] == c ? lo : 0;
}

void KeywordAutomaton::Build() {
  std::sort(pending_.begin(), pending_.end(),
            [](const Pending& a, const Pending& b) { return std::tie(a.keyword, a.position) < std::tie(b.keyword, b.position); });
  std::vector<std::string_view> words;
  keywords_.clear();
  positions_.clear();
  positions_.reserve(pending_.size());
  for (size_t i = 0; i < pending_.size();) {
    size_t j = i;
    while (j < pending_.size() && pending_[j].keyword == pending_[i].keyword) positions_.push_back(pending_[j++].position);
    // An empty keyword is never found: a rule with one matches no host.
    if (!pending_[i].keyword.empty()) {
      keywords_.push_back({uint32_t(positions_.size() - (j - i)), uint32_t(j - i)});
      words.push_back(pending_[i].keyword);
    }
    i = j;
  }
  pending_.clear();
  pending_.shrink_to_fit();

  // The trie in the order of creation; sorted words share their common
  // prefix with the word before, and every node's children come in
  // ascending byte order.
  std::vector<unsigned char> label{0};
  std::vector<uint32_t> first_child{0}, next_sibling{0}, last_child{0}, out{kNone};
  std::vector<uint32_t> path{0};
  std::string_view prev;
  for (uint32_t k = 0; k < words.size(); ++k) {
    std::string_view w = words[k];
    size_t common = 0;
    while (common < w.size() && common < prev.size() && w[common] == prev[common]) ++common;
    if (path.size() < w.size() + 1) path.resize(w.size() + 1);
    // path[d] is the node of the word's first d bytes. After cdn, the word cds shares two nodes
    // and adds only the one for s.
    for (size_t d = common; d < w.size(); ++d) {
      auto node = uint32_t(label.size());
      uint32_t parent = path[d];
      label.push_back(static_cast<unsigned char>(w[d]));
      first_child.push_back(0);
      next_sibling.push_back(0);
      last_child.push_back(0);
      out.push_back(kNone);
      if (first_child[parent] == 0) {
        first_child[parent] = node;
      } else {
        next_sibling[last_child[parent]] = node;
      }
      last_child[parent] = node;
      path[d + 1] = node;
    }
    out[path[w.size()]] = k;
    prev = w;
  }

  // Breadth-first renumbering.
  size_t n = label.size();
  std::vector<uint32_t> order{0}, renamed(n, 0), parent(n, 0);
  order.reserve(n);
  label_.assign(n, 0);
  child_begin_.assign(n, 0);
  child_count_.assign(n, 0);
  out_.assign(n, kNone);
  out_[0] = out[0];
  for (size_t q = 0; q < order.size(); ++q) {
    uint32_t old = order[q], now = renamed[old];
    // Siblings get consecutive numbers, so a start and a count describe them, and a parent's
    // number is below its children's.
    child_begin_[now] = uint32_t(order.size());
    for (uint32_t c = first_child[old]; c; c = next_sibling[c]) {
      auto id = uint32_t(order.size());
      renamed[c] = id;
      order.push_back(c);
      label_[id] = label[c];
      out_[id] = out[c];
      parent[id] = now;
      ++child_count_[now];
    }
  }
  std::fill(std::begin(root_), std::end(root_), 0u);
  for (uint32_t c = child_begin_[0]; c < child_begin_[0] + child_count_[0]; ++c) root_[label_[c]] = c;

  fail_.assign(n, 0);
  dict_.assign(n, kNone);
  for (uint32_t v = 1; v < n; ++v) {
    uint32_t u = parent[v];
    unsigned char c = label_[v];
    uint32_t f = 0;
    // A child of the root falls back to the root; the search below would find the node itself and
    // make fail_ loop.
    if (u != 0) {
      for (uint32_t g = fail_[u];; g = fail_[g]) {
        if (uint32_t ch = Child(g, c)) {
          f = ch;
          break;
        }
        if (g == 0) break;
      }
    }
    fail_[v] = f;
    // The nearest shorter suffix that ends a keyword. With ads and ds, the node of ads falls back
    // to that of ds, which is then its dict_ too; shallower nodes have lower numbers, so f is
    // already complete.
    dict_[v] = out_[f] != kNone ? f : dict_[f];
  }
}

// ---- CidrTable

void CidrTable::Add(const cidr::Prefix& prefix, uint32_t position) {
  if (prefix.addr.is_v4()) {
    v4_.pending.push_back({prefix.bits, Family<uint32_t>::Mask(prefix.addr.to_v4().to_uint(), prefix.bits, 32),
                           position});
    return;
  }
  U128 a = 0;
  for (auto x : prefix.addr.to_v6().to_bytes()) a = (a << 8) | x;
  v6_.pending.push_back({prefix.bits, Family<U128>::Mask(a, prefix.bits, 128), position});
}

template <class K>
void CidrTable::Family<K>::Build(int) {
  std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
    if (a.bits != b.bits) return a.bits < b.bits;
    if (a.key != b.key) return a.key < b.key;
    return a.position < b.position;
  });
  keys.clear();
  positions.clear();
  lengths.clear();
  keys.reserve(pending.size());
  positions.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    // One range per prefix length: prefixes of 8, 8 and 24 bits give ranges 0 to 2 and 2 to 3, end
    // excluded. Equal keys stay as neighbours, lowest position first.
    if (lengths.empty() || lengths.back().bits != pending[i].bits)
      lengths.push_back({pending[i].bits, uint32_t(i), uint32_t(i)});
    keys.push_back(pending[i].key);
    positions.push_back(pending[i].position);
    lengths.back().end = uint32_t(i + 1);
  }
  pending.clear();
  pending.shrink_to_fit();
}

void CidrTable::Build() {
  v4_.Build(32);
  v6_.Build(128);
}

}  // namespace nimbra::rules::decide
