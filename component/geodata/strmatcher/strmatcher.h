// String matchers for site lists: single matchers per entry kind, and
// MphMatcherGroup, which answers for a whole list at once (exact and domain
// entries through a minimal perfect hash probed with a rolling hash, keywords
// through an Aho-Corasick automaton, regular expressions one by one).
//
// Built by one task, then only read; Match may run in many tasks at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::geodata::strmatcher {

enum class Type : int { kFull = 0, kSubstr = 1, kDomain = 2, kRegex = 3 };

// One pattern; bytes are compared exactly (callers lower-case where needed).
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view name) const = 0;
  virtual std::string String() const = 0;
};

// A matcher of the given kind; a regular expression that does not compile
// is the compiler's error. A type outside the four kinds is fatal.
Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern);

// h = h * 16777619 + byte over the bytes from last to first, modulo 2^32.
uint32_t RollingHash(std::string_view s);
// The group's table hash of a key with a seed.
uint64_t Hash64(std::string_view key, uint64_t seed);
// 1 for v <= 1, else the power of two above v (8 for 4).
uint32_t NextPow2(uint32_t v);

class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // Ids of the matching patterns, empty when nothing matches.
  virtual std::vector<uint32_t> Match(std::string_view name) const = 0;
  // Whether Match would be non-empty, without allocating.
  virtual bool MatchAny(std::string_view name) const = 0;
};

// Keywords of ASCII bytes only (MphMatcherGroup keeps the others apart).
class ACAutomaton {
 public:
  static constexpr int kColumns = 54;
  ACAutomaton();
  void Add(std::string_view pattern, Type type);
  void Build();
  bool Match(std::string_view s) const;

 private:
  struct Edge {
    bool trie_edge = false;
    uint32_t next = 0;
  };
  struct MatchType {
    Type type = Type::kFull;
    bool exist = false;
  };
  uint32_t NewNode();

  std::vector<std::array<Edge, kColumns>> trie_;
  std::vector<uint32_t> fail_;
  std::vector<MatchType> exists_;
  uint32_t count_ = 0;
};

class MphMatcherGroup final : public IndexMatcher {
 public:
  MphMatcherGroup() = default;
  // Returns the id (always 1). Not after Build.
  Result<uint32_t> AddPattern(std::string_view pattern, Type type);
  void Build();
  std::vector<uint32_t> Match(std::string_view name) const override;
  bool MatchAny(std::string_view name) const override;

 private:
  void AddFullOrDomainPattern(std::string_view pattern, Type type);
  bool Lookup(uint32_t h, std::string_view key) const;
  // 0 when nothing matches, else the id.
  uint32_t MatchId(std::string_view name) const;

  std::unique_ptr<ACAutomaton> ac_;
  // Keywords holding bytes of 127 and above, folded as the names are.
  std::vector<std::string> wide_keywords_;
  std::vector<std::pair<std::unique_ptr<Matcher>, uint32_t>> other_matchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0_mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1_mask_ = 0;
  uint32_t count_ = 1;
  std::unordered_map<std::string, uint32_t> rule_map_;
};

}  // namespace nimbra::geodata::strmatcher
