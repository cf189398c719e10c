// The server's side of TLS 1.3 resumption (RFC 8446 sections 4.6.1, 8):
// stateless session tickets sealed under a key only the server holds, and
// the record that lets a ticket's early data in once.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "component/tlsengine/crypto.h"

namespace nimbra::tlsengine {

using SystemClock = std::chrono::system_clock;

// What a ticket carries: the session it resumes.
struct TicketState {
  uint16_t cipher_suite = 0;
  uint64_t issued_ms = 0;  // server clock, milliseconds since the epoch
  uint32_t lifetime_s = 0;
  uint32_t age_add = 0;
  uint32_t max_early_data = 0;
  std::array<uint8_t, 16> id{};  // one per ticket, for the anti-replay record
  Bytes psk;
  std::string alpn;
  std::string server_name;
  // What the carrier needs unchanged for 0-RTT (QUIC: its transport limits).
  Bytes early_data_context;

  Bytes Marshal() const;
  static std::optional<TicketState> Parse(ByteView b);
};

// AES-256-GCM under a random key of this object: a restarted server (or
// another listener) cannot open the tickets of this one.
class TicketKeys {
 public:
  TicketKeys();
  Bytes Seal(const TicketState& s) const;
  std::optional<TicketState> Open(ByteView ticket) const;

 private:
  Bytes key_;
};

// Anti-replay for 0-RTT: early data is accepted only from a hello whose
// ticket age agrees with the server's clock within `window`, and once per
// ticket. A ticket's entry is kept until a replay of its hello could no
// longer pass the age check; when the record is full of live entries,
// early data is refused (the client falls back to 1-RTT) rather than an
// entry forgotten.
class EarlyDataGuard {
 public:
  explicit EarlyDataGuard(size_t capacity = 4096, std::chrono::milliseconds window = std::chrono::seconds(10))
      : capacity_(capacity), window_(window) {}
  // client_age_ms: the ticket age the client reports (its obfuscated age
  // less age_add).
  bool Admit(const TicketState& t, uint32_t client_age_ms, SystemClock::time_point now);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::chrono::milliseconds window_;
  std::unordered_map<std::string, int64_t> seen_;  // ticket id -> forget after (ms)
  std::deque<std::pair<int64_t, std::string>> order_;  // by expiry
};

inline uint64_t MillisOf(SystemClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace nimbra::tlsengine
