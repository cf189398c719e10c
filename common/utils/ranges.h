// Unsigned number ranges and range lists written as text ("80,443/8000-9000"):
// port, DSCP and id rules, listener and sniffer ports, expected status codes.
//
// A bound beyond the element type (say 70000 for 16 bits) is an error, never
// a truncated value.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/errors/error.h"

namespace nimbra::utils {

inline const ErrorKind ErrIntRanges{"intRanges error"};
inline constexpr size_t kMaxRanges = 28;

namespace detail {
std::string_view TrimSpace(std::string_view s);
// One range item as two bounds, not yet fitted to an element type.
Result<std::pair<uint64_t, uint64_t>> ParseRangeItem(std::string_view trimmed);
}  // namespace detail

template <std::unsigned_integral T>
class Range {
 public:
  constexpr Range() = default;
  constexpr Range(T start, T end) : start_(start), end_(end) {}

  T Start() const { return start_; }
  T End() const { return end_; }
  bool Contains(T v) const { return start_ <= v && v <= end_; }
  std::string String() const {
    if (start_ == end_) return fmt::format("{}", start_);
    return fmt::format("{}-{}", start_, end_);
  }
  friend bool operator==(const Range&, const Range&) = default;

 private:
  T start_ = 0;
  T end_ = 0;
};

// One range item: "a", "a-b" (bounds put in order), blanks and brackets
// around each bound ignored; an empty text is 0-0.
template <std::unsigned_integral T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
  auto item = detail::TrimSpace(text);
  NIMBRA_TRY(auto bounds, detail::ParseRangeItem(item));
  if (bounds.second > std::numeric_limits<T>::max())
    return Failf("invalid range: {}: {} is above {}", item, bounds.second, std::numeric_limits<T>::max());
  return Range<T>(static_cast<T>(bounds.first), static_cast<T>(bounds.second));
}

// A list of ranges in the order written. Empty means every value is allowed.
template <std::unsigned_integral T>
class IntRanges {
 public:
  IntRanges() = default;
  explicit IntRanges(std::vector<utils::Range<T>> r) : r_(std::move(r)) {}

  const std::vector<utils::Range<T>>& Items() const { return r_; }
  bool Empty() const { return r_.empty(); }
  size_t Size() const { return r_.size(); }

  bool Check(T v) const {
    if (r_.empty()) return true;
    return std::any_of(r_.begin(), r_.end(), [v](const utils::Range<T>& r) { return r.Contains(v); });
  }

  // Calls `f` with every value of every range, in list order, until it
  // returns false.
  void Range(const std::function<bool(T)>& f) const {
    for (const auto& r : r_) {
      for (T v = r.Start();; ++v) {
        if (!f(v)) return;
        if (v == r.End()) break;
      }
    }
  }

  // The sorted list with overlapping and touching ranges joined.
  IntRanges Merge() const {
    if (r_.empty()) return {};
    auto in = r_;
    std::sort(in.begin(), in.end(), [](const auto& a, const auto& b) { return a.Start() < b.Start(); });
    std::vector<utils::Range<T>> out;
    auto cur = in.front();
    for (size_t i = 1; i < in.size(); ++i) {
      const auto& r = in[i];
      if (cur.End() != std::numeric_limits<T>::max() && r.Start() > cur.End() + 1) {
        out.push_back(cur);
        cur = r;
      } else if (r.End() > cur.End()) {
        cur = utils::Range<T>(cur.Start(), r.End());
      }
    }
    out.push_back(cur);
    return IntRanges(std::move(out));
  }

  std::string String() const {
    if (r_.empty()) return "*";
    std::string s;
    for (size_t i = 0; i < r_.size(); ++i) {
      if (i) s += '/';
      s += r_[i].String();
    }
    return s;
  }

  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<utils::Range<T>> r_;
};

// A whole list text: "" or "*" is the empty list; items separated by "," or
// "/"; at most 28 items, empty ones counted and skipped.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto s = detail::TrimSpace(text);
  if (s.empty() || s == "*") return IntRanges<T>();
  std::vector<std::string_view> items;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find_first_of(",/", pos);
    items.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (items.size() > kMaxRanges)
    return Fail(Error(ErrIntRanges).WithText("intRanges error, too many ranges to use, maximum support 28 ranges"));
  std::vector<Range<T>> out;
  for (auto item : items) {
    if (item.empty()) continue;
    NIMBRA_TRY(auto r, NewUnsignedRange<T>(item));
    out.push_back(r);
  }
  return IntRanges<T>(std::move(out));
}

// One item per text; empty texts skipped; no limit and no "*" form.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& list) {
  std::vector<Range<T>> out;
  for (const auto& item : list) {
    if (item.empty()) continue;
    NIMBRA_TRY(auto r, NewUnsignedRange<T>(item));
    out.push_back(r);
  }
  return IntRanges<T>(std::move(out));
}

}  // namespace nimbra::utils
