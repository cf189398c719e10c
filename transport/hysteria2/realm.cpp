/*
 * Shares one UDP socket between QUIC and the STUN and punch exchanges that precede it. Pump reads
 * the wrapped connection, offers each datagram to the registered waiters under mu_, and queues
 * what they refuse in in_, which serves QUIC's reads. Stun and Punch register a waiter before they
 * send, wait for its event or a timeout, then remove it and copy its result under the same lock.
 * The free functions encode and decode the packets and widen a peer's address list without
 * touching a socket.
 */
#include "transport/hysteria2/realm.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <map>
#include <set>

#include "common/task/spawn.h"
#include "transport/hysteria2/packet_conn.h"

namespace nimbra::hysteria2::realm {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr uint8_t kMagic[8] = {'H', 'Y', 'R', 'L', 'M', 'v', '1', 0};
constexpr uint32_t kCookie = 0x2112A442;

// Anything but 1 from RAND_bytes means the buffer may not be random, so it goes to Fatal instead
// of into a nonce, key or salt.
void Random(uint8_t* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) Fatal("realm: no random bytes");
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

template <size_t N>
bool FromHex(std::string_view t, std::array<uint8_t, N>& out) {
  // Two digits per byte, so 16 bytes need 32 characters; this also keeps the indexing below in
  // range. A bad digit can leave out partly written, so callers must drop it on false.
  if (t.size() != 2 * N) return false;
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < N; i++) {
    int hi = v(t[2 * i]), lo = v(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// XORs body with SHA-256 of obfs and the first 8 salt bytes. XOR undoes itself, so one call masks
// and unmasks. The 32-byte mask repeats from the start of body (byte 32 uses mask[0] again), which
// lets a receiver unmask just a prefix.
void Mask(const PunchMeta& m, ByteView salt, std::span<uint8_t> body) {
  uint8_t in[40], mask[SHA256_DIGEST_LENGTH];
  std::memcpy(in, m.obfs.data(), 32);
  std::memcpy(in + 32, salt.data(), 8);
  SHA256(in, sizeof in, mask);
  for (size_t i = 0; i < body.size(); i++) body[i] ^= mask[i % sizeof mask];
}

}  // namespace

PunchMeta PunchMeta::Random() {
  PunchMeta m;
  // The qualified name is needed: a bare Random would find this static member.
  realm::Random(m.nonce.data(), m.nonce.size());
  realm::Random(m.obfs.data(), m.obfs.size());
  return m;
}
std::string PunchMeta::NonceHex() const { return Hex(nonce.data(), nonce.size()); }
std::string PunchMeta::ObfsHex() const { return Hex(obfs.data(), obfs.size()); }
std::optional<PunchMeta> PunchMeta::FromHex(std::string_view nonce, std::string_view obfs) {
  PunchMeta m;
  if (!realm::FromHex(nonce, m.nonce) || !realm::FromHex(obfs, m.obfs)) return std::nullopt;
  return m;
}

Bytes EncodePunch(const PunchMeta& m, uint8_t type, ByteView salt, size_t padding) {
  // The fixed parts take 33 bytes, kPunchMin; 1024 bytes of padding reach kPunchMax, 1057.
  Bytes out(8 + 8 + 1 + 16 + padding);
  std::memcpy(out.data(), salt.data(), 8);
  std::memcpy(out.data() + 8, kMagic, 8);
  out[16] = type;
  std::memcpy(out.data() + 17, m.nonce.data(), 16);
  if (padding) Random(out.data() + 33, padding);
  Mask(m, ByteView(out.data(), 8), std::span(out).subspan(8));
  return out;
}

std::optional<uint8_t> DecodePunch(const PunchMeta& m, ByteView wire) {
  if (wire.size() < kPunchMin || wire.size() > kPunchMax) return std::nullopt;
  uint8_t head[25];
  // Works on a copy, since a datagram refused here still goes on to other waiters or QUIC.
  // Unmasked, the magic is at 0, the type at 8 and the nonce at 9.
  std::memcpy(head, wire.data() + 8, sizeof head);
  Mask(m, wire.first(8), std::span(head));
  if (std::memcmp(head, kMagic, 8) != 0 || std::memcmp(head + 9, m.nonce.data(), 16) != 0) return std::nullopt;
  if (head[8] != kPunchHello && head[8] != kPunchAck) return std::nullopt;
  return head[8];
}

Bytes StunRequest(const std::array<uint8_t, 12>& txid) {
  Bytes b;
  b.reserve(8 + txid.size());
  b.insert(b.end(), {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42});
  b.insert(b.end(), txid.begin(), txid.end());
  return b;
}

bool LooksLikeStun(ByteView b) {
  return b.size() >= 20 && (b[0] & 0xc0) == 0 && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42;
}

std::optional<net::AddrPort> StunMapped(ByteView a, const std::array<uint8_t, 12>& txid) {
  if (!LooksLikeStun(a) || a[0] != 0x01 || a[1] != 0x01) return std::nullopt;
  if (std::memcmp(a.data() + 8, txid.data(), 12) != 0) return std::nullopt;
  size_t len = size_t{a[2]} << 8 | a[3];
  if (20 + len > a.size()) return std::nullopt;
  std::optional<net::AddrPort> mapped, xored;
  for (size_t at = 20; at + 4 <= 20 + len;) {
    uint16_t type = static_cast<uint16_t>(a[at] << 8 | a[at + 1]);
    size_t n = size_t{a[at + 2]} << 8 | a[at + 3];
    if (at + 4 + n > 20 + len) break;
    ByteView v = a.subspan(at + 4, n);
    if ((type == 0x0020 || type == 0x0001) && n >= 8) {
      bool x = type == 0x0020;
      uint16_t port = static_cast<uint16_t>(v[2] << 8 | v[3]);
      // The port is XORed with the cookie's upper half: 4000 (0x0FA0) travels as 0x2EB2.
      if (x) port ^= 0x2112;
      std::optional<net::IP> ip;
      if (v[1] == 0x01) {
        std::array<uint8_t, 4> b;
        for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v[4 + i] ^ (x ? (kCookie >> (24 - 8 * i)) & 0xff : 0));
        ip = asio::ip::make_address_v4(b);
      } else if (v[1] == 0x02 && n >= 20) {
        std::array<uint8_t, 16> b;
        for (int i = 0; i < 16; i++) {
          uint8_t k = i < 4 ? static_cast<uint8_t>((kCookie >> (24 - 8 * i)) & 0xff) : txid[i - 4];
          b[i] = static_cast<uint8_t>(v[4 + i] ^ (x ? k : 0));
        }
        ip = asio::ip::make_address_v6(b);
      }
      if (ip) (x ? xored : mapped) = net::AddrPort(*ip, port);
    }
    // Values are padded to a multiple of 4 that n does not count: n = 5 advances by 4 + 8 = 12.
    at += 4 + ((n + 3) & ~size_t{3});
  }
  return xored ? xored : mapped;
}

std::vector<net::AddrPort> Candidates(const std::vector<net::AddrPort>& peer) {
  std::set<std::string> seen;
  std::vector<net::AddrPort> out;
  auto add = [&](const net::AddrPort& a) {
    if (seen.insert(a.String()).second) out.push_back(a);
  };
  std::map<std::string, std::pair<net::IP, std::set<uint16_t>>> v4;
  for (const auto& a : peer) {
    add(a);
    if (a.addr.is_v4()) {
      // The set sorts a host's ports and drops repeats, so one port listed twice does not count as
      // two.
      auto& e = v4[a.addr.to_string()];
      e.first = a.addr;
      e.second.insert(a.port);
    }
  }
  for (auto& [host, e] : v4) {
    auto& ports = e.second;
    if (ports.size() < 2) continue;
    bool tight = true;
    for (auto it = std::next(ports.begin()); it != ports.end(); ++it)
      if (*it - *std::prev(it) > 4) tight = false;
    if (!tight) continue;
    // The cap and the unsigned loop variable prevent wrapping: a highest port of 65533 ends the
    // range at 65535.
    unsigned lo = *ports.begin(), hi = std::min(65535u, unsigned{*ports.rbegin()} + 4);
    int extra = 0;
    for (unsigned p = lo; p <= hi && extra < 32; p++) {
      net::AddrPort c(e.first, static_cast<uint16_t>(p));
      if (seen.insert(c.String()).second) {
        out.push_back(c);
        extra++;
      }
    }
  }
  // Order is by text, not number: port 10000 comes before port 9 of the same host.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.String() < b.String(); });
  return out;
}

// --- the socket --------------------------------------------------------------

RealmSocket::RealmSocket(net::PacketConnPtr pc) : WrapperPacketConn(std::move(pc)), in_(pc_->GetExecutor(), 256) {}

// Pump gets a weak pointer, so the read loop does not keep the socket alive. That needs an object
// a shared_ptr already owns, hence the start here and not in the constructor.
std::shared_ptr<RealmSocket> RealmSocket::New(net::PacketConnPtr pc) {
  std::shared_ptr<RealmSocket> s(new RealmSocket(pc));
  task::Spawn(pc->GetExecutor(), Pump(s, pc), "realm socket");
  return s;
}

Task<void> RealmSocket::Pump(std::weak_ptr<RealmSocket> weak, net::PacketConnPtr pc) {
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    auto self = weak.lock();
    if (!self) co_return;
    if (!r) {
      // Closing the queue wakes QUIC's reader with ErrClosed; after other errors reading goes on.
      if (r.error().Is(ErrClosed)) {
        self->in_.close();
        co_return;
      }
      continue;
    }
    auto c = r->buffer.Content();
    if (self->Divert(ByteView(reinterpret_cast<const uint8_t*>(c.data()), c.size()), r->from)) continue;
    (void)self->in_.try_send(boost::system::error_code{}, std::move(*r));
  }
}

bool RealmSocket::Divert(ByteView b, const net::AddrPort& from) {
  // The take functions run under mu_, which is what guards the state they share with Stun and
  // Punch. They must not lock mu_ themselves.
  std::lock_guard lock(mu_);
  for (auto& w : waits_)
    if (w->take(b, from)) return true;
  return false;
}

Task<Result<net::LentPacket>> RealmSocket::WaitReadFrom() {
  auto [ec, p] = co_await in_.async_receive(use_nothrow);
  if (ec) co_return Fail(ErrClosed);
  co_return std::move(p);
}

Task<Result<net::ReadFromResult>> RealmSocket::ReadFrom(net::MutableBytes buf) {
  auto p = co_await WaitReadFrom();
  if (!p) co_return Fail(p.error());
  co_return CopyOut(*p, buf);
}

Result<> RealmSocket::Close() {
  in_.close();
  return pc_->Close();
}

Task<Result<std::vector<net::AddrPort>>> RealmSocket::Stun(std::vector<net::AddrPort> servers,
                                                           std::chrono::milliseconds timeout) {
  if (servers.empty()) co_return Fail(Error::New("realm: no STUN servers"));
  auto ex = co_await asio::this_coro::executor;
  std::array<uint8_t, 12> txid;
  Random(txid.data(), txid.size());
  auto found = std::make_shared<std::set<std::string>>();
  auto got = std::make_shared<std::vector<net::AddrPort>>();
  auto answered = std::make_shared<std::set<std::string>>();
  auto all = std::make_shared<task::Event>();
  size_t want = servers.size();
  auto w = std::make_shared<Wait>();
  w->take = [txid, found, got, answered, all, want](ByteView b, const net::AddrPort& from) {
    auto m = StunMapped(b, txid);
    if (!m) return false;
    // Sources and mappings are counted apart: two servers that report the same address make two
    // answers but one entry in got.
    answered->insert(from.String());
    if (found->insert(m->String()).second) got->push_back(*m);
    if (answered->size() >= want) all->Set();
    return true;
  };
  {
    // Registering comes before sending; otherwise a quick answer would land in QUIC's queue.
    std::lock_guard lock(mu_);
    waits_.push_back(w);
  }
  Bytes req = StunRequest(txid);
  for (const auto& s : servers) (void)co_await pc_->WriteTo(std::as_bytes(std::span(req)), s);
  asio::steady_timer t(ex, timeout);
  (void)co_await (t.async_wait(use_nothrow) || all->Wait());
  std::vector<net::AddrPort> out;
  {
    // Once the waiter is erased under the lock, no take can change got any more. Answers from some
    // of the servers are enough.
    std::lock_guard lock(mu_);
    std::erase(waits_, w);
    out = *got;
  }
  if (out.empty()) co_return Fail(Error::New("realm: no STUN server answered"));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.String() < b.String(); });
  co_return out;
}

Task<Result<net::AddrPort>> RealmSocket::Punch(PunchMeta meta, std::vector<net::AddrPort> candidates,
                                               std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<task::Event>();
  auto peer = std::make_shared<std::optional<std::pair<net::AddrPort, uint8_t>>>();
  auto w = std::make_shared<Wait>();
  w->take = [meta, done, peer](ByteView b, const net::AddrPort& from) {
    auto type = DecodePunch(meta, b);
    if (!type) return false;
    // The first valid packet decides the peer; later ones are still kept from QUIC while the
    // waiter is registered.
    if (!*peer) *peer = std::pair{from, *type};
    done->Set();
    return true;
  };
  {
    std::lock_guard lock(mu_);
    waits_.push_back(w);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::pair<net::AddrPort, uint8_t>> result;
  while (!done->IsSet() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& c : candidates) {
      uint8_t salt[8];
      Random(salt, sizeof salt);
      size_t pad = 0;
      uint8_t r[2];
      Random(r, 2);
      // Gives 0 to 1024 bytes: a draw of 2048 becomes 2048 % 1025 = 1023. Salt and padding are
      // drawn anew for each datagram.
      pad = (size_t{r[0]} << 8 | r[1]) % 1025;
      Bytes hello = EncodePunch(meta, kPunchHello, ByteView(salt, 8), pad);
      (void)co_await pc_->WriteTo(std::as_bytes(std::span(hello)), c);
    }
    // Wakes early when a packet arrives. The deadline is checked between rounds, so the last round
    // may run slightly past it.
    asio::steady_timer t(ex, std::chrono::milliseconds(100));
    (void)co_await (t.async_wait(use_nothrow) || done->Wait());
  }
  {
    std::lock_guard lock(mu_);
    std::erase(waits_, w);
    result = *peer;
  }
  if (!result) co_return Fail(Error::New("realm: hole punching timed out"));
  // A HELLO does not show that the peer has heard from this end, so one ACK lets it finish
  // although the HELLOs from here have stopped. An ACK needs no reply.
  if (result->second == kPunchHello) {
    uint8_t salt[8];
    Random(salt, sizeof salt);
    Bytes ack = EncodePunch(meta, kPunchAck, ByteView(salt, 8), 0);
    (void)co_await pc_->WriteTo(std::as_bytes(std::span(ack)), result->first);
  }
  co_return result->first;
}

}  // namespace nimbra::hysteria2::realm
