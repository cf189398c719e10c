/*
 * Keeps one process-wide timeout in milliseconds, filled from the environment on first use and
 * replaceable from any thread at run time.
 */
#include "common/net/handshake.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace nimbra::net {

namespace {

constexpr std::chrono::milliseconds kDefault = std::chrono::seconds(30);

int64_t FromEnvironment() {
  const char* v = std::getenv("NIMBRA_HANDSHAKE_TIMEOUT_MS");
  if (!v) return kDefault.count();
  std::string_view t(v);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
  // Empty text, trailing characters as in "30s", a number out of range, zero and negative values
  // all give 30000.
  if (ec != std::errc() || end != t.data() + t.size() || ms <= 0) return kDefault.count();
  return ms;
}

std::atomic<int64_t>& Current() {
  static std::atomic<int64_t> ms{FromEnvironment()};
  return ms;
}

}  // namespace

std::chrono::milliseconds HandshakeTimeout() { return std::chrono::milliseconds(Current().load(std::memory_order_relaxed)); }

void SetHandshakeTimeout(std::chrono::milliseconds d) { Current().store(d.count(), std::memory_order_relaxed); }

}  // namespace nimbra::net
