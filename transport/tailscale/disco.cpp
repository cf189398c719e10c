/*
 * Encodes, seals and opens disco messages, and keeps for one peer the record of which UDP endpoint
 * has proven to work. Outgoing messages pass through Encode inside Seal, and incoming ones through
 * Open into Decode. In PeerPaths the setters feed three source lists that Rebuild merges into the
 * candidates. DuePings and Heartbeat hand out pings under transaction IDs stored by Record, and
 * OnPong must find such an ID before it may change the best path that Send reads.
 */
#include "transport/tailscale/disco.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace nimbra::tailscale::disco {

namespace {

Error DiscoError(std::string text) { return Error(ErrDisco).WithText("tailscale disco: " + std::move(text)); }

// IP 16 (IPv4 as ::ffff:a.b.c.d) · port u16.
void PutAddr(std::vector<uint8_t>& out, const net::AddrPort& a) {
  // IPv4 is widened to its mapped form so that every address takes 18 bytes, which lets Decode
  // step through a list by a fixed stride. The port goes high byte first: 41641 is written as
  // 0xA2, 0xA9.
  net::IP ip = a.addr.is_v4() ? net::IP(asio::ip::make_address_v6(asio::ip::v4_mapped, a.addr.to_v4())) : a.addr;
  auto b = ip.to_v6().to_bytes();
  out.insert(out.end(), b.begin(), b.end());
  out.push_back(uint8_t(a.port >> 8));
  out.push_back(uint8_t(a.port));
}

// Needs 18 readable bytes at p, which callers check first. Unmapped turns a mapped IPv4 address
// back into plain IPv4, undoing what PutAddr did.
net::AddrPort GetAddr(const uint8_t* p) {
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, 16);
  return net::AddrPort(net::IP(asio::ip::address_v6(b)), uint16_t(p[16] << 8 | p[17])).Unmapped();
}

bool AddUnique(std::vector<net::AddrPort>& v, const net::AddrPort& a, size_t max) {
  if (!a.valid || std::find(v.begin(), v.end(), a) != v.end() || v.size() >= max) return false;
  v.push_back(a);
  return true;
}

// IPv6 link-local addresses name an interface we cannot tell apart.
bool Usable(const net::AddrPort& a) {
  return a.valid && a.port != 0 && !(a.addr.is_v6() && a.addr.to_v6().is_link_local()) && !a.addr.is_unspecified();
}

}  // namespace

bool LooksLikeDisco(std::span<const uint8_t> pkt) {
  // 38 is the 6 magic bytes plus the 32-byte sender key, so Sender can read the key once this
  // holds. It looks at the prefix only; whether the box is genuine is settled in Open.
  return pkt.size() >= 38 && std::memcmp(pkt.data(), kMagic, sizeof kMagic) == 0;
}

Key Sender(std::span<const uint8_t> pkt) {
  Key k{};
  if (pkt.size() >= 38) std::memcpy(k.data(), pkt.data() + 6, 32);
  return k;
}

std::vector<uint8_t> Encode(const Message& m) {
  // Room for the largest body up front: grown from its two-byte head, the
  // vector is what g++ 12 at -O3 reads as written past its end.
  std::vector<uint8_t> out;
  // An upper bound for all three types: type and version (2), transaction (12), node key (32), 18
  // per endpoint and 18 for the pong address.
  out.reserve(2 + m.tx.size() + 32 + 18 * m.endpoints.size() + 18);
  out.push_back(uint8_t(m.type));
  out.push_back(0);
  switch (m.type) {
    case kPing:
      out.insert(out.end(), m.tx.begin(), m.tx.end());
      if (m.node_key) out.insert(out.end(), m.node_key->begin(), m.node_key->end());
      break;
    case kPong:
      out.insert(out.end(), m.tx.begin(), m.tx.end());
      PutAddr(out, m.src);
      break;
    case kCallMeMaybe:
      for (const auto& e : m.endpoints) PutAddr(out, e);
      break;
  }
  return out;
}

Result<Message> Decode(std::span<const uint8_t> p) {
  if (p.size() < 2) return Fail(DiscoError("short message"));
  Message m;
  auto body = p.subspan(2);
  switch (p[0]) {
    case kPing:
      if (body.size() < 12) return Fail(DiscoError("short ping"));
      m.type = kPing;
      std::memcpy(m.tx.data(), body.data(), 12);
      // The node key is optional. A body of 12 to 43 bytes is still a ping, just without a key,
      // and bytes past 44 are ignored as padding.
      if (body.size() >= 12 + 32) {
        Key k{};
        std::memcpy(k.data(), body.data() + 12, 32);
        m.node_key = k;
      }
      return m;
    case kPong:
      if (body.size() < 12 + 18) return Fail(DiscoError("short pong"));
      m.type = kPong;
      std::memcpy(m.tx.data(), body.data(), 12);
      m.src = GetAddr(body.data() + 12);
      return m;
    case kCallMeMaybe:
      m.type = kCallMeMaybe;
      // Takes whole 18-byte entries only, so a trailing fragment is dropped. The count limit
      // matters because a packet of 1500 bytes has room for 78 entries, and only 64 are kept.
      for (size_t off = 0; off + 18 <= body.size() && m.endpoints.size() < kMaxCallMeMaybe; off += 18)
        m.endpoints.push_back(GetAddr(body.data() + off));
      return m;
    default: return Fail(DiscoError("message type " + std::to_string(p[0]) + " is not handled"));
  }
}

Shared Precompute(const Key& our_priv, const Key& their_pub) {
  Shared s{};
  if (crypto_box_beforenm(s.data(), their_pub.data(), our_priv.data()) != 0) s.fill(0);
  return s;
}

std::vector<uint8_t> Seal(const Key& our_pub, const Shared& shared, const Message& m) {
  auto plain = Encode(m);
  std::vector<uint8_t> out(kOverhead + plain.size());
  std::memcpy(out.data(), kMagic, 6);
  std::memcpy(out.data() + 6, our_pub.data(), 32);
  // The nonce starts right after magic and key (6 + 32) and the box follows it. Each message gets
  // a fresh random nonce, since one must not repeat under the same shared key.
  uint8_t* nonce = out.data() + 38;
  randombytes_buf(nonce, crypto_box_NONCEBYTES);
  (void)crypto_box_easy_afternm(nonce + crypto_box_NONCEBYTES, plain.data(), plain.size(), nonce, shared.data());
  return out;
}

Result<Message> Open(const Shared& shared, std::span<const uint8_t> pkt) {
  // At least two plaintext bytes are required, the type and version that Decode reads. The size
  // limit below keeps n within the stack buffer.
  if (!LooksLikeDisco(pkt) || pkt.size() < kOverhead + 2) return Fail(DiscoError("short packet"));
  if (pkt.size() > kMaxMessage) return Fail(DiscoError("packet too large"));
  uint8_t plain[kMaxMessage];
  size_t n = pkt.size() - kOverhead;
  const uint8_t* nonce = pkt.data() + 38;
  // The ciphertext is the plaintext length plus the 16-byte authenticator, which kOverhead already
  // counted, hence the MAC size added back to n.
  if (crypto_box_open_easy_afternm(plain, nonce + crypto_box_NONCEBYTES, n + crypto_box_MACBYTES, nonce, shared.data()) !=
      0)
    return Fail(DiscoError("packet does not open"));
  return Decode(std::span<const uint8_t>(plain, n));
}

TxID NewTxID() {
  TxID t;
  randombytes_buf(t.data(), t.size());
  return t;
}

// ---------------------------------------------------------------------------
// Paths

PeerPaths::Route PeerPaths::Send(Clock::time_point now) {
  Route r;
  // At exactly trust_until_ the path has already lapsed, the same boundary OnPong uses. The ping
  // flag below stays set on each call until a pong arrives; the per-endpoint interval in DuePings
  // is what limits the rate.
  if (best_ && now < trust_until_) {
    r.udp = best_;
    return r;
  }
  r.udp = best_;  // lapsed: both ways while a new round runs
  r.relay = true;
  r.ping = !candidates_.empty();
  return r;
}

// The list order is the priority: once 64 candidates are held, later entries are dropped, ping
// sources first. Filtering happens here, so the source lists may hold unusable endpoints. best_ is
// not touched and can outlive its candidate.
void PeerPaths::Rebuild() {
  candidates_.clear();
  for (const auto* list : {&map_eps_, &cmm_eps_, &ping_src_})
    for (const auto& e : *list)
      if (Usable(e)) AddUnique(candidates_, e, kMaxCandidates);
}

void PeerPaths::SetMapEndpoints(const std::vector<net::AddrPort>& eps) {
  map_eps_.assign(eps.begin(), eps.begin() + std::min(eps.size(), kMaxCandidates));
  Rebuild();
}

void PeerPaths::SetCallMeMaybe(const std::vector<net::AddrPort>& eps) {
  cmm_eps_.assign(eps.begin(), eps.begin() + std::min(eps.size(), kMaxCandidates));
  // A call-me-maybe asks for pings now: forget when we last pinged.
  last_ping_.clear();
  Rebuild();
}

void PeerPaths::AddPingSource(const net::AddrPort& ep) {
  if (std::find(ping_src_.begin(), ping_src_.end(), ep) != ping_src_.end()) return;
  // At most 16 ping sources are kept, and the oldest makes way. One seen again keeps its old place
  // in the queue.
  if (ping_src_.size() >= kMaxCandidates / 4) ping_src_.erase(ping_src_.begin());
  ping_src_.push_back(ep);
  Rebuild();
}

// Every ping must be registered here before it is sent, or OnPong will not accept its answer.
// Expired entries go first; if 64 are still pending, the one with the lowest ID goes, which is
// arbitrary because IDs are random.
TxID PeerPaths::Record(const net::AddrPort& to, Clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();)
    it = now - it->second.sent > kPingTimeout ? pending_.erase(it) : std::next(it);
  if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
  TxID tx = NewTxID();
  pending_[tx] = {to, now};
  auto it = std::find_if(last_ping_.begin(), last_ping_.end(), [&](const auto& p) { return p.first == to; });
  if (it != last_ping_.end()) {
    it->second = now;
  } else {
    if (last_ping_.size() >= kMaxCandidates) last_ping_.erase(last_ping_.begin());
    last_ping_.emplace_back(to, now);
  }
  return tx;
}

std::vector<std::pair<net::AddrPort, TxID>> PeerPaths::DuePings(Clock::time_point now, bool all) {
  std::vector<std::pair<net::AddrPort, TxID>> out;
  for (const auto& c : candidates_) {
    auto it = std::find_if(last_ping_.begin(), last_ping_.end(), [&](const auto& p) { return p.first == c; });
    // An endpoint with no recorded ping is due at once, and one pinged exactly 5 s ago is due
    // again. Heartbeats are recorded too, so they postpone the best path's turn here.
    if (!all && it != last_ping_.end() && now - it->second < kPingInterval) continue;
    out.emplace_back(c, Record(c, now));
  }
  return out;
}

std::optional<std::pair<net::AddrPort, TxID>> PeerPaths::Heartbeat(Clock::time_point now) {
  // Runs on after trust lapses, as long as a best path exists. With 3 s between beats and 6.5 s of
  // trust, one lost heartbeat still leaves time for the next to renew the path.
  if (!best_ || now - last_heartbeat_ < kHeartbeat) return std::nullopt;
  last_heartbeat_ = now;
  return std::make_pair(*best_, Record(*best_, now));
}

bool PeerPaths::OnPong(const TxID& tx, const net::AddrPort& from, Clock::time_point now) {
  auto it = pending_.find(tx);
  // The pong must come from the endpoint that was pinged. A mismatch leaves the entry pending, so
  // the right endpoint can still answer.
  if (it == pending_.end() || !(it->second.to == from) || now - it->second.sent > kPingTimeout) return false;
  auto rtt = now - it->second.sent;
  // The round trip is taken before this erase, which invalidates the iterator. Removing the entry
  // makes each transaction count once.
  pending_.erase(it);
  bool lapsed = !best_ || now >= trust_until_;
  if (best_ && *best_ == from) {
    best_rtt_ = rtt;
    trust_until_ = now + kTrust;
    return lapsed;
  }
  // A faster path replaces a trusted one; any proven path replaces a lapsed one.
  if (lapsed || rtt < best_rtt_) {
    best_ = from;
    best_rtt_ = rtt;
    trust_until_ = now + kTrust;
    return true;
  }
  return false;
}

}  // namespace nimbra::tailscale::disco
