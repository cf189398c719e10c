// DomainSet: a read-only succinct set of domain patterns (the wildcard forms
// of DomainTrie), stored as a level-order trie over the reversed patterns in
// two bitmaps and a label array, with rank/select indexes beside them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::trie {

inline const ErrorKind ErrVersionInvalid{"version is invalid"};
inline const ErrorKind ErrLengthInvalid{"length is invalid"};

class DomainSetBuilder;

class DomainSet {
 public:
  // Builds the set from pattern texts as DomainTrie::Foreach reports them
  // ("+.x" for x and everything below it). Null when there are no patterns.
  static std::shared_ptr<DomainSet> Build(std::vector<std::string> patterns);

  // Whether the host name (compared without regard to ASCII case) is covered.
  bool Has(std::string_view host) const;
  bool MatchDomain(std::string_view host) const { return Has(host); }

  // Appends the binary form that ReadDomainSetBin reads.
  void WriteBin(std::string& out) const;

  // Storage bytes of the bitmaps, labels and indexes.
  size_t MemoryBytes() const;

 private:
  friend Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::string_view& in);
  friend class DomainSetBuilder;
  void BuildIndexes();
  bool Bit(const std::vector<uint64_t>& bm, size_t i) const {
    return i / 64 < bm.size() && ((bm[i / 64] >> (i % 64)) & 1);
  }
  size_t Rank1(size_t p) const;
  // Position of the k-th 1 bit (from 0), or SIZE_MAX when there is none.
  size_t Select1(size_t k) const;
  size_t NodeStart(size_t node) const;

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> label_bitmap_;
  std::string labels_;
  std::vector<uint32_t> ranks_;    // ones before each word (one entry more than words)
  std::vector<uint32_t> selects_;  // word holding every 64th one
  size_t ones_ = 0;
};

// Collects patterns straight into one flat buffer of reversed, lower-cased
// keys, so a list of a million names costs two arrays rather than a node and
// a string per name; Finish sorts them and lays out the set.
class DomainSetBuilder {
 public:
  void Reserve(size_t patterns, size_t bytes);
  // One pattern as DomainSet::Build takes it; false (nothing added) for one
  // of kMaxPattern bytes or more.
  bool Add(std::string_view pattern);
  static constexpr size_t kMaxPattern = size_t{1} << 24;
  // Null when nothing was added. The builder is empty afterwards.
  std::shared_ptr<DomainSet> Finish();

 private:
  // A key: its first eight bytes inline, big-endian, zero-filled, and where
  // its text lies.
  struct Key {
    uint64_t head;
    uint64_t off : 40;
    uint64_t len : 24;
  };
  std::string text_;
  std::vector<Key> keys_;
};

// Absent set: false.
inline bool Has(const std::shared_ptr<DomainSet>& set, std::string_view host) {
  return set && set->Has(host);
}

// Reads the binary form from the front of `in` and advances it past what was
// read. Declared lengths are checked against the bytes present (ErrEOF when
// nothing is left, ErrUnexpectedEOF when cut) and a ceiling before anything
// is allocated.
Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::string_view& in);

}  // namespace nimbra::trie
