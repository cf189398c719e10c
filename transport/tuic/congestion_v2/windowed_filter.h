// Windowed maximum over rounds (the three-estimate filter BBR uses): the
// best, second and third best samples of the last `window` rounds.
#pragma once

#include <cstdint>

namespace nimbra::congestion {

// Compare(a, b): 1 when a is better, 0 when equal, -1 when worse.
template <typename T, typename Compare>
class WindowedFilter {
 public:
  explicit WindowedFilter(int64_t window, Compare cmp = {}) : window_(window), cmp_(cmp) {}

  // Keeps the estimates ordered from best to worst, each no older than the one before it. Rounds
  // must not go backwards, since every age is worked out as round minus the stored round.
  void Update(const T& sample, int64_t round) {
    auto not_worse = [&](const T& other) { return cmp_(sample, other) >= 0; };
    // Starts over when the best is still the empty value, when the sample equals or beats it (an
    // equal one renews its round), or when even the newest estimate has expired.
    if (cmp_(est_[0].sample, T{}) == 0 || not_worse(est_[0].sample) || round - est_[2].round > window_) {
      Reset(sample, round);
      return;
    }
    // A later sample at least as good as the second also outlasts the third, so it replaces both.
    if (not_worse(est_[1].sample)) {
      est_[1] = est_[2] = {sample, round};
    } else if (not_worse(est_[2].sample)) {
      est_[2] = {sample, round};
    }
    // The age must exceed the window: with a window of 10, a best from round 1 holds through round
    // 11 and goes at 12.
    if (round - est_[0].round > window_) {
      est_[0] = est_[1];
      est_[1] = est_[2];
      est_[2] = {sample, round};
      // The promoted estimate may have expired too. A second shift is enough, as the check at the
      // top ensured that the old third is still within the window.
      if (round - est_[0].round > window_) {
        est_[0] = est_[1];
        est_[1] = est_[2];
      }
      return;
    }
    // A second estimate equal to the best is no real fallback. After a quarter window a later
    // sample takes its place, so something newer is ready when the best expires.
    if (cmp_(est_[1].sample, est_[0].sample) == 0 && round - est_[1].round > window_ / 4) {
      est_[1] = est_[2] = {sample, round};
      return;
    }
    if (cmp_(est_[2].sample, est_[1].sample) == 0 && round - est_[2].round > window_ / 2) {
      est_[2] = {sample, round};
    }
  }

  void Reset(const T& sample, int64_t round) { est_[0] = est_[1] = est_[2] = {sample, round}; }
  void Clear() { est_[0] = est_[1] = est_[2] = {}; }
  const T& GetBest() const { return est_[0].sample; }
  const T& GetSecondBest() const { return est_[1].sample; }
  const T& GetThirdBest() const { return est_[2].sample; }
  struct Estimate {
    T sample{};
    int64_t round = 0;
  };
  const Estimate& estimate(int i) const { return est_[i]; }

 private:
  int64_t window_;
  Compare cmp_;
  Estimate est_[3];
};

struct MaxFilter {
  template <typename T>
  int operator()(const T& a, const T& b) const {
    return a > b ? 1 : (a == b ? 0 : -1);
  }
};

}  // namespace nimbra::congestion
