/*
 * Turns session state into opaque tickets and back, and admits a ticket's early data at most once.
 * Seal marshals and encrypts the state, and Open authenticates it before parsing, so the server
 * stores no sessions. The guard is the one part that remembers tickets, in a map for lookup and a
 * queue for expiry that change together under one mutex.
 */
#include "component/tlsengine/tickets.h"

#include <algorithm>

namespace nimbra::tlsengine {

namespace {
constexpr uint8_t kTicketVersion = 1;
constexpr size_t kNonce = 12;
}  // namespace

// Field order and widths must match Parse; a change to either needs a new kTicketVersion. One-byte
// prefixes hold at most 255 bytes.
Bytes TicketState::Marshal() const {
  Bytes b;
  Writer w(b);
  w.U8(kTicketVersion);
  w.U16(cipher_suite);
  w.U32(static_cast<uint32_t>(issued_ms >> 32));
  w.U32(static_cast<uint32_t>(issued_ms));
  w.U32(lifetime_s);
  w.U32(age_add);
  w.U32(max_early_data);
  w.Put(ByteView(id));
  w.Prefixed(1, psk);
  w.Prefixed(1, AsView(alpn));
  w.Prefixed(1, AsView(server_name));
  w.Prefixed(2, early_data_context);
  return b;
}

std::optional<TicketState> TicketState::Parse(ByteView b) {
  Reader r(b);
  TicketState s;
  if (r.U8() != kTicketVersion) return std::nullopt;
  s.cipher_suite = r.U16();
  uint64_t hi = r.U32();
  s.issued_ms = hi << 32 | r.U32();
  s.lifetime_s = r.U32();
  s.age_add = r.U32();
  s.max_early_data = r.U32();
  auto id = r.Take(16);
  auto psk = r.PrefixedBytes(1);
  auto alpn = r.PrefixedBytes(1);
  auto name = r.PrefixedBytes(1);
  auto ctx = r.PrefixedBytes(2);
  // Checked before the copies, so a short or overlong ticket never yields a state.
  if (!r.Done()) return std::nullopt;
  std::copy(id.begin(), id.end(), s.id.begin());
  s.psk.assign(psk.begin(), psk.end());
  s.alpn.assign(alpn.begin(), alpn.end());
  s.server_name.assign(name.begin(), name.end());
  s.early_data_context.assign(ctx.begin(), ctx.end());
  return s;
}

TicketKeys::TicketKeys() : key_(32) { RandomBytes(key_.data(), key_.size()); }

Bytes TicketKeys::Seal(const TicketState& s) const {
  Bytes plain = s.Marshal();
  // Layout: 12-byte nonce, ciphertext, tag. Encryption runs in place.
  Bytes out(kNonce + plain.size() + Aead::kTagLen);
  RandomBytes(out.data(), kNonce);
  std::copy(plain.begin(), plain.end(), out.begin() + kNonce);
  auto aead = Aead::New(Cipher::kAes256Gcm, key_);
  if (!aead || !aead->Seal(out.data(), {}, out.data() + kNonce, plain.size(), out.data() + kNonce + plain.size()))
    return {};
  return out;
}

std::optional<TicketState> TicketKeys::Open(ByteView ticket) const {
  if (ticket.size() < kNonce + Aead::kTagLen + 1 || ticket.size() > 4096) return std::nullopt;
  Bytes b(ticket.begin(), ticket.end());
  size_t n = b.size() - kNonce - Aead::kTagLen;
  auto aead = Aead::New(Cipher::kAes256Gcm, key_);
  if (!aead || !aead->Open(b.data(), {}, b.data() + kNonce, n, b.data() + kNonce + n)) return std::nullopt;
  return TicketState::Parse(ByteView(b.data() + kNonce, n));
}

bool EarlyDataGuard::Admit(const TicketState& t, uint32_t client_age_ms, SystemClock::time_point now) {
  int64_t now_ms = static_cast<int64_t>(MillisOf(now));
  // When the client says it sent the hello, in the server's clock.
  int64_t sent = static_cast<int64_t>(t.issued_ms) + client_age_ms;
  int64_t w = window_.count();
  // With sent at 50000 and a window of 10000, times from 40000 to 60000 pass.
  if (now_ms < sent - w || now_ms > sent + w) return false;
  std::lock_guard l(mu_);
  while (!order_.empty() && order_.front().first < now_ms) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  std::string key(reinterpret_cast<const char*>(t.id.data()), t.id.size());
  // Expired entries are gone by now, so a full record holds only live ones.
  if (seen_.contains(key) || seen_.size() >= capacity_) return false;
  // A replay of this hello passes the age check until sent + w.
  int64_t forget = sent + w;
  seen_.emplace(key, forget);
  // Expiry follows the client's claimed age, not arrival, so the entry is inserted in sorted place
  // for the purge to work from the front.
  auto at = std::upper_bound(order_.begin(), order_.end(), forget,
                             [](int64_t v, const auto& e) { return v < e.first; });
  order_.insert(at, {forget, std::move(key)});
  return true;
}

size_t EarlyDataGuard::Size() const {
  std::lock_guard l(mu_);
  return seen_.size();
}

}  // namespace nimbra::tlsengine
