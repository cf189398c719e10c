/*
 * Counts hits and misses per rule and converts moments to and from RFC 3339 text. Match updates
 * the wrapper's own atomics, while misses recorded in a bound ledger stay there; MissCount and
 * MissAt combine the two on reading. Bind moves a wrapper between ledgers, and Binding hands out
 * the ledger with shared ownership, so it stays alive while in use. MissReader caches one ledger's
 * totals to serve a whole list.
 */
#include "rules/wrapper/wrapper.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace nimbra::rules::wrapper {
namespace {

using TimePoint = AtomicTime::TimePoint;

int64_t ToNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
TimePoint FromNanos(int64_t n) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(n)));
}

// Checks the bounds itself, so callers may ask past the end of s; out is meaningful only when the
// result is true.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

TimePoint AtomicTime::Load() const { return FromNanos(i_.load(std::memory_order_relaxed)); }
void AtomicTime::Store(TimePoint t) { i_.store(ToNanos(t), std::memory_order_relaxed); }
TimePoint AtomicTime::Swap(TimePoint t) { return FromNanos(i_.exchange(ToNanos(t), std::memory_order_relaxed)); }

Result<std::string> AtomicTime::MarshalText() const {
  int64_t n = i_.load(std::memory_order_relaxed);
  int64_t secs = n / 1000000000, frac = n % 1000000000;
  // Division truncates towards zero, so a moment before 1970 borrows a second: n = -1 becomes secs
  // -1 and frac 999999999, which prints as 23:59:59.999999999.
  if (frac < 0) frac += 1000000000, --secs;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) return Failf("Time.MarshalText: year outside of range [0,9999]");
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps leading zeros: 50000000 becomes 050000000, then .05 once
    // trailing zeros go. The loop stops because frac is not zero.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

Result<> AtomicTime::UnmarshalText(std::string_view s) {
  int y, mo, d, h, mi, se;
  auto bad = [&] { return Failf("parsing time \"{}\" as RFC 3339: cannot parse", s); };
  // The size test must come before the first direct index; 20 is the 19 characters up to the
  // seconds plus at least one for the zone.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit weighs 100000000 ns, so .5 gives 500000000; after nine digits scale is 0
      // and further digits are accepted but dropped.
      if (scale) frac += (s[pos] - '0') * scale, scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // The text holds local time, so the offset is subtracted: 12:34:56+02:00 takes off 7200 seconds
  // and gives 10:34:56 UTC. Nothing is stored before this point, so a failed parse keeps the old
  // moment.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  i_.store(secs * 1000000000 + frac, std::memory_order_relaxed);
  return Ok();
}

namespace {
std::atomic<Clock> g_clock{nullptr};
}

TimePoint Now() {
  Clock c = g_clock.load(std::memory_order_relaxed);
  return c ? c() : std::chrono::system_clock::now();
}

void SetClock(Clock clock) { g_clock.store(clock, std::memory_order_relaxed); }

void RuleWrapper::Hit(TimePoint t) const {
  hit_count_.fetch_add(1, std::memory_order_relaxed);
  hit_at_.Store(t);
}

void RuleWrapper::Miss() const {
  miss_count_.fetch_add(1, std::memory_order_relaxed);
  miss_at_.Store(Now());
}

uint64_t RuleWrapper::MissCount() const {
  uint64_t own = miss_count_.load(std::memory_order_relaxed);
  auto [ledger, at] = Binding();
  return ledger ? own + ledger->MissCount(at) : own;
}

TimePoint RuleWrapper::MissAt() const {
  TimePoint own = miss_at_.Load();
  auto [ledger, at] = Binding();
  return ledger ? std::max(own, ledger->MissAt(at)) : own;
}

void RuleWrapper::SetDisabled(bool disabled) {
  disabled_.store(disabled, std::memory_order_relaxed);
  auto [ledger, at] = Binding();
  if (ledger) ledger->SetDisabled(at, disabled);
}

std::pair<std::shared_ptr<Ledger>, size_t> RuleWrapper::Binding() const {
  auto slot = bound_.load(std::memory_order_acquire);
  if (!slot) return {nullptr, 0};
  Ledger* ledger = slot->ledger;
  // Must precede the move below, which empties slot. The aliasing constructor then points at the
  // ledger while keeping the slot's shared ownership.
  size_t at = ledger->PositionOf(slot.get());
  return {std::shared_ptr<Ledger>(std::move(slot), ledger), at};
}

void RuleWrapper::Bind(std::shared_ptr<Ledger> ledger, size_t position) {
  auto [old, at] = Binding();
  // Rebinding to the same place must change nothing: 5 misses folded into the wrapper but still
  // read from the ledger would count as 10.
  if (old == ledger && at == position) return;
  if (old) {
    // What the old ledger holds becomes this wrapper's own.
    miss_count_.fetch_add(old->MissCount(at), std::memory_order_relaxed);
    miss_at_.Store(std::max(miss_at_.Load(), old->MissAt(at)));
  }
  // The switch is copied before the slot is published, and the slot is looked up before ledger is
  // moved from.
  if (ledger) ledger->SetDisabled(position, IsDisabled());
  const Ledger::Slot* slot = ledger ? ledger->SlotAt(position) : nullptr;
  bound_.store(std::shared_ptr<const Ledger::Slot>(std::move(ledger), slot), std::memory_order_release);
}

constant::MatchResult RuleWrapper::Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const {
  if (IsDisabled()) return {};
  auto r = rule_->Match(m, h);
  // The evaluation that follows the lookup is the one that counts.
  if (h.LookupPending && h.LookupPending()) return r;
  if (r.matched) {
    Hit();
  } else {
    Miss();
  }
  return r;
}

MissReader::Misses MissReader::Read(const RuleWrapper& w) {
  Misses m{w.OwnMissCount(), w.OwnMissAt()};
  auto [ledger, at] = w.Binding();
  if (!ledger) return m;
  // Totals are taken once and reused while the ledger stays the same, so they are a snapshot; new
  // figures need a fresh MissReader. Holding ledger_ also keeps its address from being reused by
  // another ledger.
  if (ledger != ledger_) {
    totals_ = ledger->ReadAll();
    ledger_ = std::move(ledger);
  }
  m.count += totals_.counts[at];
  m.at = std::max(m.at, FromNanos(totals_.moments[at]));
  return m;
}

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) {
  return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace nimbra::rules::wrapper
