/*
 * Implements the single-pattern matchers that New picks by kind, and the hash and size helpers
 * MphMatcherGroup builds its tables with. Each matcher owns its pattern and takes the name as
 * given, without folding case.
 */
#include <re2/re2.h>

#include "component/geodata/strmatcher/strmatcher.h"

namespace nimbra::geodata::strmatcher {
namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override { return s.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view s) const override {
    if (!s.ends_with(p_)) return false;
    // Equal sizes are tested first, as the index would wrap below zero. For "b.c" in "a.b.c" it is
    // 5 - 3 - 1 = 1, the dot.
    return s.size() == p_.size() || s[s.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view s) const override {
    // The search is unanchored: "oo" matches "foo.com" unless the pattern has ^ or $.
    return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
  }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<RE2> re_;
};

}  // namespace

Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern) {
  std::string p(pattern);
  switch (type) {
    case Type::kFull: return std::make_unique<FullMatcher>(std::move(p));
    case Type::kSubstr: return std::make_unique<SubstrMatcher>(std::move(p));
    case Type::kDomain: return std::make_unique<DomainMatcher>(std::move(p));
    case Type::kRegex: {
      // Quiet stops RE2 from logging a bad pattern; the caller gets the error instead.
      auto re = std::make_unique<RE2>(p, RE2::Quiet);
      if (!re->ok()) return Failf("error parsing regexp: {}: `{}`", re->error(), p);
      return std::make_unique<RegexMatcher>(std::move(re));
    }
  }
  Fatal("Unknown type");
}

uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * 16777619u + static_cast<uint8_t>(s[i]);
  return h;
}

uint32_t NextPow2(uint32_t v) {
  // Needed because __builtin_clz(0) is undefined and 1 would give 2. For 5, clz is 29 and the
  // result 1 << 3 = 8. v must stay below 2^31, or the shift reaches 32.
  if (v <= 1) return 1;
  return uint32_t{1} << (32 - __builtin_clz(v));
}

}  // namespace nimbra::geodata::strmatcher
