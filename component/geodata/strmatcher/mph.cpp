/*
 * Matches a name against many patterns at once by splitting them by kind. AddPattern collects full
 * and domain entries in rule_map_, ASCII keywords in the automaton, and other keywords and regular
 * expressions in lists. Build then turns rule_map_ into a two-level hash in which one seed per
 * bucket sends its keys to slots no other key uses. MatchId grows a rolling hash from the end of
 * the name, so each suffix check reuses the work done so far. Build must run between the last
 * AddPattern and the first match.
 */
#include <algorithm>
#include <cstring>

#include "component/geodata/strmatcher/strmatcher.h"

#include "common/utils/unicode.h"

namespace nimbra::geodata::strmatcher {
namespace {

// Must equal the factor in RollingHash: Build files keys under that hash, and MatchId recomputes
// it byte by byte to find the bucket.
constexpr uint32_t kPrime = 16777619u;
constexpr uint64_t kM1 = 0xEA38EC9079F01541ULL, kM2 = 0x2723A30D96DA1399ULL;
constexpr uint64_t kM3 = 0x83CF8EADF876D2D7ULL, kM4 = 0xDBCFC27B643DF693ULL;

inline uint64_t Rotl31(uint64_t x) { return (x << 31) | (x >> 33); }
// memcpy allows an address of any alignment; p must have eight readable bytes.
inline uint64_t R8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian machine
}
inline uint64_t R4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Mix(uint64_t h, uint64_t w) { return Rotl31((h ^ w) * kM1) * kM2; }

// Takes 0 to 32 bytes and covers each length with overlapping reads instead of a byte loop. For 5
// bytes the two R4 reads start at 0 and 1; for 20 the last two R8 reads start at 4 and 12.
uint64_t Tail(uint64_t h, const char* p, size_t s) {
  auto b = [&](size_t i) { return uint64_t(static_cast<uint8_t>(p[i])); };
  if (s == 0) return h;
  if (s <= 3) return Mix(h, b(0) ^ (b(s / 2) << 8) ^ (b(s - 1) << 16));
  if (s <= 8) return Mix(h, R4(p) ^ (R4(p + s - 4) << 32));
  if (s <= 16) return Mix(Mix(h, R8(p)), R8(p + s - 8));
  h = Mix(h, R8(p));
  h = Mix(h, R8(p + 8));
  h = Mix(h, R8(p + s - 16));
  return Mix(h, R8(p + s - 8));
}

}  // namespace

uint64_t Hash64(std::string_view key, uint64_t seed) {
  const char* p = key.data();
  size_t s = key.size();
  uint64_t h = seed + s;
  // Exactly 32 bytes go straight to Tail. For 33 the loop runs once and leaves one byte; the full
  // length still counts through a1, which starts from h.
  if (s > 32) {
    uint64_t a1 = h, a2 = seed, a3 = seed, a4 = seed;
    while (s >= 32) {
      a1 = Rotl31((a1 ^ R8(p)) * kM1) * kM2;
      a2 = Rotl31((a2 ^ R8(p + 8)) * kM2) * kM3;
      a3 = Rotl31((a3 ^ R8(p + 16)) * kM3) * kM4;
      a4 = Rotl31((a4 ^ R8(p + 24)) * kM4) * kM1;
      p += 32;
      s -= 32;
    }
    h = a1 ^ a2 ^ a3 ^ a4;
  }
  h = Tail(h, p, s);
  h ^= h >> 29;
  h *= kM3;
  h ^= h >> 32;
  return h;
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::kSubstr:
      // The automaton's columns tell ASCII bytes apart only; text beyond
      // ASCII is compared byte for byte. Names reach Match folded
      // (MphDomainMatcher), so such a keyword is folded alike.
      if (std::any_of(pattern.begin(), pattern.end(), [](char c) { return static_cast<uint8_t>(c) >= 127; })) {
        wide_keywords_.push_back(utils::ToLowerUtf8(pattern));
        break;
      }
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, type);
      break;
    case Type::kFull:
    case Type::kDomain:
      AddFullOrDomainPattern(pattern, type);
      break;
    case Type::kRegex: {
      // An expression that does not compile returns its error here, before anything is added to
      // the group.
      NIMBRA_TRY(auto m, New(Type::kRegex, pattern));
      other_matchers_.emplace_back(std::move(m), count_);
      break;
    }
    default:
      Fatal("Unknown type");
  }
  return count_;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type type) {
  // Folded as the hosts it is matched against (MphDomainMatcher), so a
  // name with letters beyond ASCII matches in any case.
  std::string p = utils::ToLowerUtf8(pattern);
  uint32_t h = RollingHash(p);
  // Hashing runs from the last byte to the first, so a dot in front is just one more step on h.
  // Domain "b.c" is stored as ".b.c" for subdomains and as "b.c" for the name itself; a full entry
  // gets only the second key.
  if (type == Type::kDomain) rule_map_["." + p] = h * kPrime + '.';
  // The map keeps one copy of a repeated pattern, and the seed search in Build depends on that:
  // two equal keys would share a slot under every seed.
  rule_map_[std::move(p)] = h;
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  if (rule_map_.empty()) rule_map_["empty___"] = RollingHash("empty___");
  uint32_t keys = uint32_t(rule_map_.size());
  // Power-of-two sizes let a mask pick the position. With 8 keys there are 4 buckets and 16 slots;
  // the spare slots make a fitting seed easier to find.
  level0_.assign(NextPow2(keys / 4), 0);
  level0_mask_ = uint32_t(level0_.size() - 1);
  level1_.assign(NextPow2(keys), 0);
  level1_mask_ = uint32_t(level1_.size() - 1);

  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  std::vector<uint32_t> hashes;
  rules_.reserve(keys);
  hashes.reserve(keys);
  for (auto& [key, h] : rule_map_) {
    buckets[h & level0_mask_].push_back(uint32_t(rules_.size()));
    rules_.push_back(key);
    hashes.push_back(h);
  }
  rule_map_.clear();
  rule_map_.rehash(0);

  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < buckets.size(); ++i)
    if (!buckets[i].empty()) order.push_back(i);
  // The fullest buckets go first, while the table is emptiest, because all their keys must fit
  // under a single seed.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<bool> occupied(level1_.size());
  std::vector<uint32_t> taken;
  for (uint32_t b : order) {
    for (uint32_t seed = 0;; ++seed) {
      taken.clear();
      bool ok = true;
      for (uint32_t idx : buckets[b]) {
        uint32_t slot = uint32_t(Hash64(rules_[idx], seed) & level1_mask_);
        if (occupied[slot]) {
          ok = false;
          break;
        }
        occupied[slot] = true;
        taken.push_back(slot);
        level1_[slot] = idx;
      }
      if (ok) {
        level0_[b] = seed;
        break;
      }
      // Releases the slots this seed claimed, or they would block later keys. Old level1_ values
      // can stay: they are still valid indexes, and Lookup compares the key.
      for (uint32_t slot : taken) occupied[slot] = false;
    }
  }
}

bool MphMatcherGroup::Lookup(uint32_t h, std::string_view key) const {
  if (rules_.empty()) return false;
  uint32_t seed = level0_[h & level0_mask_];
  uint32_t slot = uint32_t(Hash64(key, seed) & level1_mask_);
  // A name that was never added also lands on some slot, so only the full comparison decides.
  return rules_[level1_[slot]] == key;
}

uint32_t MphMatcherGroup::MatchId(std::string_view name) const {
  uint32_t h = 0;
  uint8_t high = 0;
  for (size_t i = name.size(); i-- > 0;) {
    auto byte = static_cast<uint8_t>(name[i]);
    h = h * kPrime + byte;
    high |= byte >= 127 ? 1 : 0;
    // The suffix is tested with its dot. For "a.b.c" the lookups are ".c", ".b.c" and, after the
    // loop, the whole name; domain "b.c" hits on the second.
    if (name[i] == '.' && Lookup(h, name.substr(i))) return 1;
  }
  if (Lookup(h, name)) return 1;
  if (ac_ && ac_->Match(name)) return 1;
  // A keyword beyond ASCII is only in a name that goes beyond it too.
  if (high != 0) {
    for (const auto& k : wide_keywords_)
      if (name.find(k) != std::string_view::npos) return 1;
  }
  for (const auto& [m, id] : other_matchers_)
    if (m->Match(name)) return id;
  return 0;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view name) const {
  uint32_t id = MatchId(name);
  if (id == 0) return {};
  return {id};
}

bool MphMatcherGroup::MatchAny(std::string_view name) const { return MatchId(name) != 0; }

}  // namespace nimbra::geodata::strmatcher
