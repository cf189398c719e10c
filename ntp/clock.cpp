/*
 * Keeps one process-wide offset in an atomic and adds it to the system clock on each read. The
 * functions in detail check an owner number under a mutex, so check and store are one step, while
 * SetOffset stores without either. Owner numbers count up from 1, and 0 marks an unowned offset.
 */
#include "ntp/clock.h"

#include <atomic>
#include <mutex>

namespace nimbra::ntp {

namespace {
std::atomic<int64_t> g_offset{0};
std::mutex g_owner_mu;  // writers only; Now() reads the atomic alone
uint64_t g_owner = 0;
uint64_t g_next_owner = 0;
}  // namespace

std::chrono::system_clock::time_point Now() {
  auto d = g_offset.load(std::memory_order_relaxed);
  auto now = std::chrono::system_clock::now();
  if (d == 0) return now;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(d));
}

void SetOffset(std::chrono::nanoseconds d) { g_offset.store(d.count(), std::memory_order_relaxed); }

std::chrono::nanoseconds Offset() { return std::chrono::nanoseconds(g_offset.load(std::memory_order_relaxed)); }

namespace detail {

uint64_t ClaimOffset() {
  std::lock_guard lock(g_owner_mu);
  // A claim displaces the current owner without asking: after claims 1 and 2, StoreOffsetAs(1, d)
  // returns false.
  g_owner = ++g_next_owner;
  g_offset.store(0, std::memory_order_relaxed);
  return g_owner;
}

bool StoreOffsetAs(uint64_t owner, std::chrono::nanoseconds d) {
  std::lock_guard lock(g_owner_mu);
  if (owner != g_owner) return false;
  g_offset.store(d.count(), std::memory_order_relaxed);
  return true;
}

void ReleaseOffset(uint64_t owner) {
  std::lock_guard lock(g_owner_mu);
  if (owner != g_owner) return;
  g_owner = 0;
  g_offset.store(0, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace nimbra::ntp
