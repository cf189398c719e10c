// Tables that answer, for a host name or an address, the positions of every
// rule of a list that would match it, so that a decision finds the first
// matching rule without asking each. Every key maps to the ascending list
// of the positions that carry it; the caller takes the lowest one at or
// after where its walk stands. Built once when a list is installed, then
// only read (concurrent queries are safe). Keys view the rules' own texts,
// which outlive the tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/net/addr.h"
#include "component/cidr/ipcidr_set.h"

namespace nimbra::rules::decide {

using Positions = std::span<const uint32_t>;

// The lowest position at or after `from` in the list; `none` when there is none.
uint32_t NextIn(Positions p, uint32_t from, uint32_t none);

// Hashes of the suffixes of a text, shortest first: feed the bytes from the
// last to the first; after byte i, Value() is the hash of text[i..].
class SuffixHash {
 public:
  void Feed(char c) { h_ = h_ * 0x100000001b3ULL + static_cast<unsigned char>(c) + 1; }
  uint64_t Value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};
uint64_t HashOf(std::string_view s);

// Exact keys (names, name suffixes, pattern tails) to positions.
class NameTable {
 public:
  void Add(std::string_view key, uint32_t position) { pending_.push_back({HashOf(key), key, position}); }
  void Build();
  bool Empty() const { return entries_.empty(); }
  // `hash` is HashOf(key).
  Positions Find(std::string_view key, uint64_t hash) const;
  // Whether some key has this length.
  bool HasLength(size_t n) const { return n < lengths_.size() && lengths_[n]; }
  size_t MaxLength() const { return lengths_.empty() ? 0 : lengths_.size() - 1; }

 private:
  struct Pending {
    uint64_t hash;
    std::string_view key;
    uint32_t position;
  };
  struct Entry {
    uint64_t hash;
    const char* key;
    uint32_t size;
    uint32_t first;
    uint32_t count;
  };
  std::vector<Pending> pending_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry + 1; 0 is empty
  std::vector<uint32_t> positions_;
  std::vector<bool> lengths_;
  uint64_t mask_ = 0;
};

// Keywords found anywhere in a text: one Aho-Corasick automaton over the
// bytes of all of them.
class KeywordAutomaton {
 public:
  void Add(std::string_view keyword, uint32_t position) { pending_.push_back({keyword, position}); }
  void Build();
  bool Empty() const { return keywords_.empty(); }

  // Calls f(Positions) once for each occurrence of a keyword in the text.
  template <class F>
  void ForEach(std::string_view text, F&& f) const {
    if (keywords_.empty()) return;
    uint32_t node = 0;
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      for (;;) {
        uint32_t next = Child(node, c);
        if (next) {
          node = next;
          break;
        }
        if (node == 0) break;
        node = fail_[node];
      }
      for (uint32_t x = out_[node] != kNone ? node : dict_[node]; x != kNone; x = dict_[x]) f(KeywordPositions(out_[x]));
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t Child(uint32_t node, unsigned char c) const;
  Positions KeywordPositions(uint32_t k) const {
    return {positions_.data() + keywords_[k].first, keywords_[k].count};
  }
  struct Pending {
    std::string_view keyword;
    uint32_t position;
  };
  struct Keyword {
    uint32_t first, count;
  };
  std::vector<Pending> pending_;
  std::vector<Keyword> keywords_;
  std::vector<uint32_t> positions_;
  // Nodes in breadth-first order, so the children of a node are consecutive.
  std::vector<unsigned char> label_;
  std::vector<uint32_t> child_begin_;
  std::vector<uint16_t> child_count_;
  std::vector<uint32_t> fail_;
  std::vector<uint32_t> out_;   // keyword ending here, or kNone
  std::vector<uint32_t> dict_;  // nearest node on the failure chain with a keyword
  uint32_t root_[256] = {};
};

// Address prefixes: for each prefix length present, the masked addresses in
// ascending order, searched by halving.
class CidrTable {
 public:
  void Add(const cidr::Prefix& prefix, uint32_t position);
  void Build();
  bool Empty() const { return v4_.keys.empty() && v6_.keys.empty(); }

  // Calls f(Positions) for each prefix that contains the address (an
  // IPv4-mapped IPv6 address is IPv6, as IP-CIDR itself takes it).
  template <class F>
  void ForEach(const net::IP& ip, F&& f) const {
    if (ip.is_v4()) {
      v4_.ForEach(ip.to_v4().to_uint(), 32, f);
    } else {
      auto b = ip.to_v6().to_bytes();
      U128 a = 0;
      for (auto x : b) a = (a << 8) | x;
      v6_.ForEach(a, 128, f);
    }
  }

 private:
  using U128 = unsigned __int128;
  template <class K>
  struct Family {
    struct Pending {
      int bits;
      K key;
      uint32_t position;
    };
    std::vector<Pending> pending;
    std::vector<K> keys;
    std::vector<uint32_t> positions;
    struct Length {
      int bits;
      uint32_t begin, end;
    };
    std::vector<Length> lengths;

    static K Mask(K a, int bits, int width) {
      if (bits == 0) return 0;
      return a & (~K(0) << (width - bits));
    }
    void Build(int width);
    template <class F>
    void ForEach(K a, int width, F& f) const {
      for (const auto& l : lengths) {
        K k = Mask(a, l.bits, width);
        auto lo = std::lower_bound(keys.begin() + l.begin, keys.begin() + l.end, k);
        auto hi = lo;
        while (hi != keys.begin() + l.end && *hi == k) ++hi;
        if (lo != hi)
          f(Positions(positions.data() + (lo - keys.begin()), size_t(hi - lo)));
      }
    }
  };
  Family<uint32_t> v4_;
  Family<U128> v6_;
};

}  // namespace nimbra::rules::decide
