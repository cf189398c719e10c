/*
 * Runs the WireGuard protocol for one device: o_.send puts datagrams on the network and o_.deliver
 * hands decrypted packets up. Send routes a packet to a peer and seals it on the current keypair,
 * or stages it while SendInitiation seeks a session. Receive classifies each datagram and passes
 * it to one handler. index_ maps a local index to a peer and, once a session exists, its keypair.
 * index_, by_key_ and routes_ hold plain pointers into peers_, so their entries must go before the
 * peer does. mu_ guards this state, and timers fire only when Tick is called.
 */
#include "transport/wireguard/device.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "component/cidr/ipcidr_set.h"

namespace nimbra::wireguard {

namespace {

// Marks a timer as not armed. Tick compares each deadline with "<= now", so this value never fires
// and needs no separate flag.
constexpr auto kNever = Clock::time_point::max();
// Retries are spaced by at least kRekeyTimeout, so this quotient is about how many fit into
// kRekeyAttemptTime before Tick gives up.
constexpr int kMaxTimerHandshakes = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);
constexpr auto kCookieLife = std::chrono::seconds(120);
// Junk and template packets a configuration may ask for, bounded.
constexpr size_t kMaxJunkSize = 65535 - 64;

// Up to a third of a second added to the handshake timers, so peers that
// started together do not stay in step. It need not be secret, and the
// timer is re-armed on the first packet after every answer: a system call
// for kernel randomness there cost more than the packet's own bookkeeping.
std::chrono::milliseconds Jitter() {
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    randombytes_buf(&seed, sizeof seed);
    // A xorshift state of zero stays zero for good, so the low bit is forced on.
    return seed | 1;
  }();
  // xorshift64*
  state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
  // The high half of the product is used, as its bits are better mixed; the remainder gives 0 to
  // 333 milliseconds.
  return std::chrono::milliseconds((state * 0x2545f4914f6cdd1dull >> 32) % 334);
}

// A sliding window over received counters (2048 - 64 back), touched only
// by the receive path under the device lock.
struct Replay {
  // The window is one word shorter than the ring. The word holding the newest counter is only
  // partly filled, and with a full 2048 the oldest accepted counter could share its slot.
  static constexpr uint64_t kWords = 32, kWindow = kWords * 64 - 64;
  uint64_t last = 0;
  std::array<uint64_t, kWords> bits{};
  // Records the counter as well as testing it, so call it once per packet and only after the
  // packet has been authenticated. Counter 0 passes the first time, since last starts at 0 with
  // its bit unset.
  bool Check(uint64_t counter) {
    uint64_t idx = counter >> 6;
    if (counter > last) {
      uint64_t cur = last >> 6;
      // Words skipped by a jump still hold bits from an earlier turn of the ring and must be
      // cleared. Going from 100 (word 1) to 300 (word 4) clears words 2, 3 and 4; a jump of 32
      // words or more clears the whole ring once.
      uint64_t diff = std::min<uint64_t>(idx - cur, kWords);
      for (uint64_t i = 1; i <= diff; i++) bits[(cur + i) % kWords] = 0;
      last = counter;
    } else if (last - counter > kWindow) {
      return false;
    }
    uint64_t bit = uint64_t(1) << (counter & 63);
    uint64_t& w = bits[idx % kWords];
    if (w & bit) return false;
    w |= bit;
    return true;
  }
};

// A prefix in the form ParseAllowed leaves it: bits beyond the prefix length are zero, and an IPv4
// address fills the first four bytes. Equality and the Routes lookups depend on that form.
struct Allowed {
  uint8_t family = 0;  // 4 or 6
  uint8_t bits = 0;
  std::array<uint8_t, 16> addr{};
  bool Contains(int fam, const uint8_t* a) const {
    if (fam != family) return false;
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(a, addr.data(), full) != 0) return false;
    if (rest == 0) return true;
    uint8_t mask = uint8_t(0xff << (8 - rest));
    return (a[full] & mask) == addr[full];
  }
  bool operator==(const Allowed& o) const { return family == o.family && bits == o.bits && addr == o.addr; }
};

Result<Allowed> ParseAllowed(std::string_view s) {
  NIMBRA_TRY(auto p, cidr::ParsePrefix(s));
  Allowed a;
  net::IP ip = net::Unmap(p.addr);
  if (ip.is_v4()) {
    a.family = 4;
    auto b = ip.to_v4().to_bytes();
    std::memcpy(a.addr.data(), b.data(), 4);
    a.bits = static_cast<uint8_t>(std::min(p.bits, 32));
  } else {
    a.family = 6;
    auto b = ip.to_v6().to_bytes();
    std::memcpy(a.addr.data(), b.data(), 16);
    a.bits = static_cast<uint8_t>(std::min(p.bits, 128));
  }
  int full = a.bits / 8, rest = a.bits % 8;
  if (rest) a.addr[full] &= uint8_t(0xff << (8 - rest)), full++;
  for (size_t i = full; i < a.addr.size(); i++) a.addr[i] = 0;
  return a;
}

// The source or destination address of an IP packet; false when the
// header is not there.
bool PacketAddr(std::span<const uint8_t> p, bool dst, int& fam, const uint8_t*& a) {
  if (p.empty()) return false;
  int v = p[0] >> 4;
  // The fixed header must be present in full before its address fields are pointed at. On false,
  // fam and a are left untouched; on true, a points into the packet and lives no longer than it
  // does.
  if (v == 4 && p.size() >= 20) {
    fam = 4, a = p.data() + (dst ? 16 : 12);
    return true;
  }
  if (v == 6 && p.size() >= 40) {
    fam = 6, a = p.data() + (dst ? 24 : 8);
    return true;
  }
  return false;
}

}  // namespace

// Allowed addresses by prefix length: for each length in use, a hash table
// of the masked addresses, searched from the longest. A lookup costs one
// probe per distinct length (a handful in practice) whatever the number of
// peers; a change costs what it touches.
class Device::Routes {
 public:
  using U128 = unsigned __int128;

  Peer* Find(int fam, const uint8_t* a) const {
    U128 x = Load(fam, a);
    for (const auto& l : Levels(fam)) {
      auto it = l.map.find(Mask(x, l.bits, fam));
      if (it != l.map.end()) return it->second;
    }
    return nullptr;
  }
  Peer* Exact(const Allowed& al) const {
    for (const auto& l : Levels(al.family))
      if (l.bits == al.bits) {
        auto it = l.map.find(Load(al.family, al.addr.data()));
        return it == l.map.end() ? nullptr : it->second;
      }
    return nullptr;
  }
  void Set(const Allowed& al, Peer* p) {
    auto& levels = Levels(al.family);
    // Stops at the first level that is not longer than the new one. That is either the level
    // wanted or the place to insert it, which keeps the longest-first order Find needs.
    auto it = std::find_if(levels.begin(), levels.end(), [&](const Level& l) { return l.bits <= al.bits; });
    if (it == levels.end() || it->bits != al.bits) it = levels.insert(it, Level{al.bits, {}});
    it->map[Load(al.family, al.addr.data())] = p;
  }
  // Removes the entry when `p` holds it.
  void Erase(const Allowed& al, const Peer* p) {
    auto& levels = Levels(al.family);
    for (auto it = levels.begin(); it != levels.end(); ++it)
      if (it->bits == al.bits) {
        auto e = it->map.find(Load(al.family, al.addr.data()));
        // The prefix may have passed to another peer since p claimed it, and that peer's entry
        // must survive.
        if (e != it->map.end() && e->second == p) it->map.erase(e);
        // An empty level would cost every later lookup a useless probe.
        if (it->map.empty()) levels.erase(it);
        return;
      }
  }
  void Clear() { v4_.clear(), v6_.clear(); }

 private:
  struct Hash {
    // Folds both halves and then mixes the bits, because addresses in one network differ in just a
    // few of them.
    size_t operator()(U128 x) const {
      uint64_t h = uint64_t(x) ^ (uint64_t(x >> 64) * 0x9e3779b97f4a7c15ull);
      h ^= h >> 31, h *= 0xbf58476d1ce4e5b9ull, h ^= h >> 29;
      return size_t(h);
    }
  };
  struct Level {
    int bits;
    std::unordered_map<U128, Peer*, Hash> map;
  };
  std::vector<Level>& Levels(int fam) { return fam == 4 ? v4_ : v6_; }
  const std::vector<Level>& Levels(int fam) const { return fam == 4 ? v4_ : v6_; }
  static U128 Load(int fam, const uint8_t* a) {
    U128 x = 0;
    for (int i = 0; i < (fam == 4 ? 4 : 16); i++) x = x << 8 | a[i];
    return x;
  }
  static U128 Mask(U128 x, int bits, int fam) {
    int width = fam == 4 ? 32 : 128;
    // The early return matters for IPv6: a length of 0 would otherwise shift a 128-bit value by
    // 128, which is undefined.
    if (bits == 0) return 0;
    return bits >= width ? x : x & ~((U128(1) << (width - bits)) - 1);
  }
  std::vector<Level> v4_, v6_;  // longest first
};

namespace {

// The IP length of a decrypted packet (its padding cut), 0 when malformed.
size_t IPLength(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  int v = p[0] >> 4;
  size_t n = 0;
  // IPv4 states its total length, while IPv6 states the length after its 40-byte header, so 40 is
  // added.
  if (v == 4 && p.size() >= 20) n = size_t(p[2]) << 8 | p[3];
  else if (v == 6 && p.size() >= 40) n = 40 + (size_t(p[4]) << 8 | p[5]);
  // The stated length must fit in the plaintext and cover the header. An IPv4 packet stating 50
  // bytes inside a 64-byte plaintext yields 50, and the 14 bytes of padding are dropped.
  return n <= p.size() && n >= (v == 4 ? 20u : 40u) ? n : 0;
}

Result<uint64_t> ParseUint(std::string_view v, uint64_t max) {
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole string has to be one decimal number within max. Empty input, a sign, a trailing
  // space and overflow all fail.
  if (ec != std::errc() || ptr != v.data() + v.size() || n > max) return Fail(ErrIpc);
  return n;
}

// A message type of AmneziaWG: "n" or "a-b".
struct Range {
  uint32_t lo = 0, hi = 0;
  bool In(uint32_t v) const { return v >= lo && v <= hi; }
  // Both ends are included, so 5-8 picks among four values.
  uint32_t Draw() const { return lo == hi ? lo : lo + randombytes_uniform(hi - lo + 1); }
};

Result<Range> ParseRange(std::string_view v) {
  auto dash = v.find('-');
  if (dash == std::string_view::npos) {
    NIMBRA_TRY(auto n, ParseUint(v, 0xffffffff));
    return Range{uint32_t(n), uint32_t(n)};
  }
  NIMBRA_TRY(auto a, ParseUint(v.substr(0, dash), 0xffffffff));
  NIMBRA_TRY(auto b, ParseUint(v.substr(dash + 1), 0xffffffff));
  if (a > b) return Fail(ErrIpc);
  return Range{uint32_t(a), uint32_t(b)};
}

// One tag of a template packet: fixed bytes, random bytes, letters or
// digits of a length, the packet counter or the time (4 bytes each).
struct Tag {
  enum Kind { Bytes, Random, Chars, Digits, Counter, Time } kind = Bytes;
  std::vector<uint8_t> bytes;
  size_t n = 0;
};

// Accepts tags written back to back with nothing between them. "<b 0x0102><r 8><c>" gives three
// tags and a total of 2 + 8 + 4 = 14 bytes. Random parts are only described here; SendInitiation
// fills them for each send.
Result<std::vector<Tag>> ParseTemplate(std::string_view t) {
  std::vector<Tag> out;
  size_t total = 0;
  while (!t.empty()) {
    if (t.front() != '<') return Fail(Error(ErrIpc).WithText("template: expected '<'"));
    auto end = t.find('>');
    if (end == std::string_view::npos) return Fail(Error(ErrIpc).WithText("template: missing '>'"));
    std::string_view body = t.substr(1, end - 1);
    t.remove_prefix(end + 1);
    auto sp = body.find(' ');
    std::string_view name = body.substr(0, sp), arg = sp == std::string_view::npos ? "" : body.substr(sp + 1);
    Tag tag;
    if (name == "b") {
      if (arg.starts_with("0x") || arg.starts_with("0X")) arg.remove_prefix(2);
      if (arg.size() % 2) return Fail(Error(ErrIpc).WithText("template: odd hex length"));
      tag.bytes.resize(arg.size() / 2);
      size_t n = 0;
      // No ignore list and no end pointer are passed, so a character that is not hex makes
      // sodium_hex2bin fail instead of being skipped.
      if (!arg.empty() && (sodium_hex2bin(tag.bytes.data(), tag.bytes.size(), arg.data(), arg.size(), nullptr, &n,
                                          nullptr) != 0 ||
                           n != tag.bytes.size()))
        return Fail(Error(ErrIpc).WithText("template: bad hex"));
      total += tag.bytes.size();
    } else if (name == "r" || name == "rc" || name == "rd") {
      tag.kind = name == "r" ? Tag::Random : name == "rc" ? Tag::Chars : Tag::Digits;
      NIMBRA_TRY(tag.n, ParseUint(arg, kMaxJunkSize));
      total += tag.n;
    } else if (name == "c" || name == "t") {
      tag.kind = name == "c" ? Tag::Counter : Tag::Time;
      total += 4;
    } else {
      return Fail(Error(ErrIpc).WithText("template: unknown tag <" + std::string(name) + ">"));
    }
    // Checked after each tag, so the total cannot grow far past the limit before it is refused.
    if (total > kMaxJunkSize) return Fail(Error(ErrIpc).WithText("template too long"));
    out.push_back(std::move(tag));
  }
  return out;
}

}  // namespace

// Settings that exist only in AmneziaWG mode; a null obf_ means plain WireGuard throughout. The
// pad and type arrays are indexed by message kind minus one.
struct Device::Obfuscation {
  uint32_t jc = 0, jmin = 0, jmax = 0;
  std::array<uint32_t, 4> pad{};  // s1..s4
  // Until h1 to h4 are configured, these defaults put the ordinary WireGuard type numbers on the
  // wire.
  std::array<Range, 4> type{Range{1, 1}, Range{2, 2}, Range{3, 3}, Range{4, 4}};
  std::array<std::vector<Tag>, 5> templates;  // i1..i5
  // Shared by all peers and templates of the device, and advanced for each counter tag sent.
  uint32_t counter = 0;
};

struct Device::Keypair {
  Key send{}, recv{};
  // Atomic because Send draws nonces after releasing the device lock, and two threads must never
  // seal with the same one.
  std::atomic<uint64_t> send_nonce{0};
  uint32_t local_index = 0, remote_index = 0;
  bool initiator = false;
  Clock::time_point created;
  Replay replay;
  // Runs when the last holder lets go. That can be a Send or HandleTransport still working on its
  // own reference after the peer was removed, so the keys stay intact until then.
  ~Keypair() {
    sodium_memzero(send.data(), send.size());
    sodium_memzero(recv.data(), recv.size());
  }
};

struct Device::Peer {
  PeerKeys keys;
  net::AddrPort endpoint;
  std::vector<Allowed> allowed;
  uint16_t keepalive = 0;

  // InitiationSent means that hs belongs to an initiation of ours that awaits a response;
  // HandleResponse refuses to work in the other state.
  enum class Hs { None, InitiationSent } hs_state = Hs::None;
  HandshakeState hs;
  // True while index_ holds an entry without a keypair under hs.local_index. It has to be cleared
  // when that entry becomes a session, or the next handshake would erase a live one.
  bool hs_indexed = false;
  std::array<uint8_t, 12> last_timestamp{};
  Mac last_mac1{};
  bool has_mac1 = false;
  Mac cookie{};
  Clock::time_point cookie_time{};
  bool has_cookie = false;
  Clock::time_point last_sent_handshake{};
  bool sent_handshake = false;
  // Limits the rekey that HandleTransport starts near the end of a session to one; HandleResponse
  // resets it.
  bool sent_last_minute = false;

  // Packets are sent on current. next is a session made as responder that the peer has not used
  // yet, and previous keeps the replaced one indexed so that packets still under way can be
  // opened.
  std::shared_ptr<Keypair> current, previous, next;

  Clock::time_point retransmit = kNever, send_keepalive = kNever, new_handshake = kNever, zero_keys = kNever,
                    persistent = kNever;
  int attempts = 0;
  // More data arrived while send_keepalive was already armed, so Tick arms it once more after
  // firing.
  bool need_another_keepalive = false;
  // Packets waiting for a session, oldest first. An empty buffer stands for a keepalive.
  std::deque<pool::Buffer> staged;
  std::string name;  // for log lines

  // Timers: an authenticated packet went out (or any traversed).
  void Sent(Clock::time_point now) {
    // Whatever we just sent already shows the peer that we are alive, so a pending passive
    // keepalive is no longer needed.
    send_keepalive = kNever;
    Traversed(now);
  }
  void Traversed(Clock::time_point now) {
    // Traffic in either direction pushes the persistent keepalive back, so it fires only after a
    // full quiet interval.
    if (keepalive) persistent = now + std::chrono::seconds(keepalive);
  }

  // Says whether a keypair may still be used for sending: it exists, has nonces left and is young
  // enough. A null keypair is simply not valid.
  bool Valid(const Keypair* kp, Clock::time_point now) const {
    return kp && kp->send_nonce.load(std::memory_order_relaxed) < kRejectAfterMessages &&
           now - kp->created < kRejectAfterTime;
  }
};

namespace {

// A packet is padded to a multiple of 16 bytes, never beyond the MTU.
size_t Padded(size_t len, uint32_t mtu) { return std::max(len, std::min<size_t>((len + 15) & ~size_t(15), mtu)); }
size_t TransportSize(size_t len, uint32_t mtu) { return kTransportHeaderSize + Padded(len, mtu) + kTagSize; }

// Writes the transport message of a packet at m (TransportSize bytes of
// room) and returns its length. A packet that needs no padding (a full
// segment) is sealed straight from where it lies, not copied first.
size_t SealTransport(uint8_t* m, uint32_t type, const Device::Keypair& kp, uint64_t nonce,
                     std::span<const uint8_t> packet, uint32_t mtu) {
  // With an MTU of 1420, a length of 100 pads to 112, and 1410 pads to 1420 rather than 1424. A
  // packet longer than the MTU keeps its length, and an empty one stays empty, which is what marks
  // a keepalive.
  size_t len = packet.size(), padded = Padded(len, mtu);
  Put32(m, type);
  Put32(m + 4, kp.remote_index);
  Put64(m + 8, nonce);
  uint8_t* body = m + kTransportHeaderSize;
  if (padded == len) {
    Seal(kp.send, nonce, packet, body);
  } else {
    if (len) std::memcpy(body, packet.data(), len);
    std::memset(body + len, 0, padded - len);
    // Seals in place: the plaintext and its zero padding already lie where the ciphertext goes.
    // The receiver removes the padding by the length in the IP header.
    Seal(kp.send, nonce, Bytes(body, padded), body);
  }
  return kTransportHeaderSize + padded + kTagSize;
}

}  // namespace

std::shared_ptr<Device> Device::New(DeviceOptions o) { return std::shared_ptr<Device>(new Device(std::move(o))); }

Device::Device(DeviceOptions o) : o_(std::move(o)), routes_(std::make_unique<Routes>()) {
  if (o_.amnezia) obf_ = std::make_unique<Obfuscation>();
}

Device::~Device() { Close(); }

Clock::time_point Device::Now() const { return o_.now ? o_.now() : Clock::now(); }

void Device::Log(bool error, const std::string& line) const {
  if (o_.log) o_.log(error, line);
}

size_t Device::PeerCount() const {
  std::lock_guard lk(mu_);
  return peers_.size();
}

bool Device::HasSession(const Key& pub) const {
  std::lock_guard lk(mu_);
  auto now = Now();
  auto it = by_key_.find(pub);
  return it != by_key_.end() && it->second->Valid(it->second->current.get(), now);
}

Key Device::PublicKey() const {
  std::lock_guard lk(mu_);
  return self_.pub;
}

void Device::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // The maps of plain pointers are emptied before peers_ destroys what they point to. Later calls
  // see closed_ and return early, and a second Close finds nothing left to do.
  index_.clear();
  routes_->Clear();
  by_key_.clear();
  peers_.clear();
  sodium_memzero(self_.priv.data(), self_.priv.size());
}

// The caller holds mu_ and enters the index into index_ before drawing another; uniqueness is
// checked against that map alone.
uint32_t Device::NewIndex() {
  for (;;) {
    uint32_t i = randombytes_random();
    if (!index_.contains(i)) return i;
  }
}

// Kinds run from 1 to 4. In AmneziaWG mode a new value is drawn from the configured range for each
// message.
uint32_t Device::Header(uint32_t kind) { return obf_ ? obf_->type[kind - 1].Draw() : kind; }

// Forgets every session and any handshake in progress, but leaves timers, staged packets and
// configuration alone.
void Device::ClearKeys(Peer& p) {
  for (auto* kp : {&p.current, &p.previous, &p.next}) {
    if (*kp) index_.erase((*kp)->local_index);
    kp->reset();
  }
  // The index is read from hs, so this has to come before hs is wiped.
  if (p.hs_indexed) index_.erase(p.hs.local_index);
  p.hs_indexed = false;
  p.hs_state = Peer::Hs::None;
  sodium_memzero(&p.hs, sizeof p.hs);
}

void Device::DropPeer(Peer& p) {
  ClearKeys(p);
  // Removes whatever entries still name the peer, since a later datagram would follow the pointer
  // after the peer is gone. Routes and by_key_ are left to the caller.
  std::erase_if(index_, [&](const auto& e) { return e.second.peer == &p; });
}

// ---- configuration

Result<> Device::IpcSet(std::string_view text) {
  // Lines take effect as they are read. A bad line stops the parsing but does not undo the lines
  // before it. Keys before the first public_key belong to the device, those after it to the peer
  // last named.
  std::lock_guard lk(mu_);
  if (closed_) return Fail(Error(ErrIpc).WithText("device closed"));
  auto now = Now();
  Peer* peer = nullptr;
  bool peer_new = false, discard = false;
  std::vector<Peer*> keepalive_now;
  // A new peer is held by a plain pointer while its lines are read. This either hands it to peers_
  // or deletes it, and in the second case also takes it off the keepalive list, where the pointer
  // would dangle.
  auto finish_peer = [&] {
    if (peer && peer_new) {
      if (discard) {
        std::erase(keepalive_now, peer);
        delete peer;
      } else {
        peers_.emplace_back(peer);
        by_key_[peer->keys.pub] = peer;
      }
    }
    peer = nullptr, peer_new = false, discard = false;
  };
  auto fail = [&](std::string_view line, std::string why) {
    // The peer being built must get an owner even on failure, since routes_ may already point to
    // it.
    finish_peer();
    return Fail(Error(ErrIpc).WithText("invalid configuration line \"" + std::string(line) + "\": " + why));
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail(line, "missing '='");
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") {
      // Finishing the last peer first enters it into by_key_, so a key repeated later in the same
      // text finds that peer instead of making a second one.
      finish_peer();
      auto key = KeyFromHex(v);
      if (!key) return fail(line, "bad key");
      if (auto it = by_key_.find(*key); it != by_key_.end()) peer = it->second;
      if (!peer) {
        auto pk = PeerKeys::From(self_, *key, Key{});
        if (!pk) return fail(line, pk.error().Message());
        peer = new Peer;
        peer->keys = *pk;
        // A 32-byte key is 44 characters in base64 with a trailing '='. Positions 39 to 42 are the
        // last four characters before it.
        peer->name = KeyToBase64(*key).substr(0, 4) + "…" + KeyToBase64(*key).substr(39, 4);
        peer_new = true;
      }
      continue;
    }
    if (!peer) {
      // Device keys.
      if (k == "private_key") {
        auto key = KeyFromHex(v);
        if (!key) return fail(line, "bad key");
        self_ = StaticKeys::From(*key);
        has_key_ = true;
        // Sessions and precomputed peer keys depend on our private key, so a change drops the
        // former and derives the latter again for each registered peer, keeping its preshared key.
        for (auto& p : peers_) {
          ClearKeys(*p);
          auto pk = PeerKeys::From(self_, p->keys.pub, p->keys.psk);
          if (pk) p->keys = *pk;
        }
      } else if (k == "listen_port" || k == "fwmark") {
        if (!ParseUint(v, 0xffffffff)) return fail(line, "bad number");
      } else if (k == "replace_peers") {
        if (v != "true") return fail(line, "expected true");
        for (auto& p : peers_) DropPeer(*p);
        routes_->Clear();
        by_key_.clear();
        peers_.clear();
      } else if (obf_ && (k == "jc" || k == "jmin" || k == "jmax" || k == "s1" || k == "s2" || k == "s3" ||
                          k == "s4" || k == "itime")) {
        auto n = ParseUint(v, k == "itime" ? ~uint64_t(0) : kMaxJunkSize);
        if (!n) return fail(line, "bad number");
        auto u = static_cast<uint32_t>(*n);
        // A count above 128 is lowered rather than refused, which bounds the burst sent before
        // each initiation.
        if (k == "jc") obf_->jc = std::min<uint32_t>(u, 128);
        else if (k == "jmin") obf_->jmin = u;
        else if (k == "jmax") obf_->jmax = u;
        else if (k[0] == 's') obf_->pad[k[1] - '1'] = u;
      } else if (obf_ && k.size() == 2 && k[0] == 'h' && k[1] >= '1' && k[1] <= '4') {
        auto r = ParseRange(v);
        if (!r) return fail(line, "bad header value");
        obf_->type[k[1] - '1'] = *r;
      } else if (obf_ && k.size() == 2 && k[0] == 'i' && k[1] >= '1' && k[1] <= '5') {
        auto t = ParseTemplate(v);
        if (!t) return fail(line, t.error().Message());
        obf_->templates[k[1] - '1'] = std::move(*t);
      } else if (obf_ && k.size() == 2 && k[0] == 'j' && k[1] >= '1' && k[1] <= '3') {
        // Accepted for compatibility; no effect.
      } else {
        return fail(line, "unknown key");
      }
      continue;
    }
    // Peer keys.
    if (k == "update_only") {
      if (v != "true") return fail(line, "expected true");
      if (peer_new) discard = true;
    } else if (k == "remove") {
      if (v != "true") return fail(line, "expected true");
      if (!peer_new) {
        // The order matters: index entries, routes, the key map and the keepalive list are cleaned
        // while the peer and its allowed list still exist, and erasing it from peers_ destroys it
        // last.
        Peer* gone = peer;
        DropPeer(*gone);
        for (const auto& a : gone->allowed) routes_->Erase(a, gone);
        by_key_.erase(gone->keys.pub);
        std::erase_if(keepalive_now, [&](Peer* p) { return p == gone; });
        std::erase_if(peers_, [&](const auto& p) { return p.get() == gone; });
        // The lines that follow until the next peer are ignored.
        peer = new Peer;
        // Marked as new and discarded, the placeholder takes the remaining lines and is deleted by
        // finish_peer without being registered.
        peer_new = true;
      }
      discard = true;
    } else if (k == "preshared_key") {
      auto key = KeyFromHex(v);
      if (!key) return fail(line, "bad key");
      peer->keys.psk = *key;
    } else if (k == "endpoint") {
      auto ep = net::AddrPort::Parse(v);
      if (!ep) return fail(line, ep.error().Message());
      peer->endpoint = ep->Unmapped();
    } else if (k == "persistent_keepalive_interval") {
      auto n = ParseUint(v, 65535);
      if (!n) return fail(line, "bad number");
      peer->keepalive = static_cast<uint16_t>(*n);
      if (peer->keepalive) keepalive_now.push_back(peer);
    } else if (k == "replace_allowed_ips") {
      if (v != "true") return fail(line, "expected true");
      if (!discard)
        for (const auto& a : peer->allowed) routes_->Erase(a, peer);
      peer->allowed.clear();
    } else if (k == "allowed_ip") {
      auto a = ParseAllowed(v);
      if (!a) return fail(line, a.error().Message());
      if (discard) continue;  // a peer that is not kept claims nothing
      // An address range belongs to one peer: the last to claim it.
      if (Peer* owner = routes_->Exact(*a); owner && owner != peer) std::erase(owner->allowed, *a);
      routes_->Set(*a, peer);
      if (std::find(peer->allowed.begin(), peer->allowed.end(), *a) == peer->allowed.end())
        peer->allowed.push_back(*a);
    } else if (k == "protocol_version") {
      if (v != "1") return fail(line, "unsupported protocol version");
    } else {
      return fail(line, "unknown key");
    }
  }
  finish_peer();
  // A peer whose interval was set more than once in the text still gets a single keepalive.
  std::sort(keepalive_now.begin(), keepalive_now.end());
  keepalive_now.erase(std::unique(keepalive_now.begin(), keepalive_now.end()), keepalive_now.end());
  // Sent after all lines are applied, so endpoint and keys are final whatever the order of the
  // lines. Without a session this starts a handshake instead.
  for (Peer* p : keepalive_now) SendKeepalive(*p, now);
  return Ok();
}

// ---- sending

Device::Peer* Device::Route(std::span<const uint8_t> packet) {
  int fam = 0;
  const uint8_t* a = nullptr;
  if (!PacketAddr(packet, true, fam, a)) return nullptr;
  return routes_->Find(fam, a);
}

void Device::SendMessage(Peer& p, std::span<uint8_t> msg, uint32_t kind) {
  // With AmneziaWG the padding sits in front of the message in the same
  // buffer: msg.data() - pad is ours to fill.
  size_t pad = obf_ ? obf_->pad[kind - 1] : 0;
  // Callers must leave the padding for this kind free in front of msg, or this span would start
  // before their buffer.
  std::span<uint8_t> whole(msg.data() - pad, msg.size() + pad);
  if (pad) randombytes_buf(whole.data(), pad);
  o_.send(whole, p.endpoint);
}

void Device::SendHandshake(Peer& p, std::span<uint8_t> msg, uint32_t kind, const char* what, Clock::time_point now) {
  // A cookie reply to this message is sealed to its mac1.
  p.last_mac1 = Mac1Of(msg);
  // HandleCookie ignores replies until a handshake message has been sent and its mac1 kept.
  p.has_mac1 = true;
  Log(false, "peer(" + p.name + ") - Sending handshake " + what);
  SendMessage(p, msg, kind);
  p.Sent(now);
}

void Device::SendInitiation(Peer& p, bool retry, Clock::time_point now) {
  // A fresh request restarts the retry count; the retries Tick makes let it grow until the limit.
  if (!retry) p.attempts = 0;
  // At most one initiation per kRekeyTimeout for a peer. Many callers ask for a handshake freely
  // and rely on this check to hold them back.
  if (p.sent_handshake && now - p.last_sent_handshake < kRekeyTimeout) return;
  if (!p.endpoint.valid || !has_key_) return;
  p.last_sent_handshake = now;
  p.sent_handshake = true;
  // Each initiation gets a new index. The old one is removed first, so a late response to an
  // earlier attempt no longer finds the peer.
  if (p.hs_indexed) index_.erase(p.hs.local_index);
  uint32_t idx = NewIndex();
  index_[idx] = {&p, nullptr};
  p.hs_indexed = true;
  if (obf_) {
    // Read once, so all templates of this burst carry the same time.
    uint32_t t = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    for (const auto& tpl : obf_->templates) {
      if (tpl.empty()) continue;
      std::vector<uint8_t> out;
      for (const auto& tag : tpl) {
        size_t at = out.size();
        switch (tag.kind) {
          case Tag::Bytes: out.insert(out.end(), tag.bytes.begin(), tag.bytes.end()); break;
          case Tag::Random:
            out.resize(at + tag.n);
            randombytes_buf(out.data() + at, tag.n);
            break;
          case Tag::Chars:
          case Tag::Digits:
            for (size_t i = 0; i < tag.n; i++)
              out.push_back(tag.kind == Tag::Digits
                                ? uint8_t('0' + randombytes_uniform(10))
                                : uint8_t("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[randombytes_uniform(52)]));
            break;
          case Tag::Counter:
          case Tag::Time: {
            // Both values are written in network byte order, highest byte first.
            uint32_t v = tag.kind == Tag::Counter ? obf_->counter++ : t;
            uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            out.insert(out.end(), b, b + 4);
            break;
          }
        }
      }
      if (!out.empty()) o_.send(out, p.endpoint);
    }
    if (obf_->jc) {
      // The two bounds may be configured in either order. With 40 and 70, each junk packet is 40
      // to 70 bytes long, and a drawn length of zero is skipped.
      uint32_t lo = std::min(obf_->jmin, obf_->jmax), hi = std::max(obf_->jmin, obf_->jmax);
      pool::Buffer junk(std::max<size_t>(hi, 1));
      auto s = junk.Storage();
      auto* d = reinterpret_cast<uint8_t*>(s.data());
      for (uint32_t i = 0; i < obf_->jc; i++) {
        size_t n = lo + randombytes_uniform(hi - lo + 1);
        if (n == 0) continue;
        randombytes_buf(d, n);
        o_.send(std::span<uint8_t>(d, n), p.endpoint);
      }
    }
  }
  size_t pad = obf_ ? obf_->pad[0] : 0;
  // Room for the padding is kept ahead of the message, where SendMessage fills it in.
  std::vector<uint8_t> buf(pad + kInitiationSize);
  std::span<uint8_t, kInitiationSize> msg(buf.data() + pad, kInitiationSize);
  // A cookie from the peer goes into the message only while it is younger than kCookieLife.
  bool cookie = p.has_cookie && now - p.cookie_time < kCookieLife;
  auto r = CreateInitiation(self_, p.keys, idx, p.hs, msg, cookie ? &p.cookie : nullptr, Header(kTypeInitiation));
  if (!r) {
    Log(true, "peer(" + p.name + ") - Failed to create initiation message: " + r.error().Message());
    return;
  }
  p.hs_state = Peer::Hs::InitiationSent;
  SendHandshake(p, msg, kTypeInitiation, "initiation", now);
  // The delay is never shorter than kRekeyTimeout, so the retry from Tick is not swallowed by the
  // limit at the top.
  p.retransmit = now + kRekeyTimeout + Jitter();
}

void Device::Encrypt(Peer& p, const std::shared_ptr<Keypair>& kp, std::span<const uint8_t> packet,
                     Clock::time_point) {
  // The nonce is used up even if the packet is then dropped, so it can never be used twice.
  uint64_t nonce = kp->send_nonce.fetch_add(1, std::memory_order_relaxed);
  // Valid was checked earlier, but a long queue or other threads may have used up the remaining
  // nonces since.
  if (nonce >= kRejectAfterMessages) return;
  size_t pad = obf_ ? obf_->pad[3] : 0;
  pool::Buffer buf(pad + TransportSize(packet.size(), o_.mtu));
  uint8_t* m = reinterpret_cast<uint8_t*>(buf.Storage().data()) + pad;
  size_t n = SealTransport(m, Header(kTypeTransport), *kp, nonce, packet, o_.mtu);
  SendMessage(p, std::span<uint8_t>(m, n), kTypeTransport);
}

void Device::SendStaged(Peer& p, Clock::time_point now) {
  auto kp = p.current;
  // The queue is kept when there is no usable session. HandleResponse empties it later, through
  // SendKeepalive, once the handshake is done.
  if (!p.Valid(kp.get(), now)) {
    SendInitiation(p, false, now);
    return;
  }
  // Keepalives ask for no answer, so only real data arms the timer that starts a new handshake
  // when the peer stays silent.
  bool data = false;
  while (!p.staged.empty()) {
    auto b = std::move(p.staged.front());
    p.staged.pop_front();
    auto c = b.Content();
    Encrypt(p, kp, Bytes(reinterpret_cast<const uint8_t*>(c.data()), c.size()), now);
    data |= !c.empty();
  }
  // Timers: sent, data sent; then keep the key fresh.
  p.Sent(now);
  if (data && p.new_handshake == kNever) p.new_handshake = now + kKeepaliveTimeout + kRekeyTimeout + Jitter();
  // The side that started the session renews it, so both ends do not start handshakes together.
  // The present session carries on until the new one replaces it.
  if (kp->initiator && (kp->send_nonce.load(std::memory_order_relaxed) > kRekeyAfterMessages ||
                        now - kp->created > kRekeyAfterTime))
    SendInitiation(p, false, now);
}

void Device::SendKeepalive(Peer& p, Clock::time_point now) {
  // If packets are already waiting, they do the work of a keepalive and no empty one is added.
  if (p.staged.empty()) p.staged.emplace_back();
  SendStaged(p, now);
}

void Device::Send(std::span<const uint8_t> packet) {
  std::unique_lock lk(mu_);
  if (closed_ || !has_key_) return;
  Peer* p = Route(packet);
  if (!p || !p->endpoint.valid) return;
  auto now = Now();
  auto kp = p->current;
  // A packet also joins the queue when older ones are waiting, so that it does not overtake them.
  if (!p->Valid(kp.get(), now) || !p->staged.empty()) {
    // A full queue loses its oldest packet in favour of the new one.
    if (p->staged.size() >= kMaxStaged) p->staged.pop_front();
    pool::Buffer b(std::max<size_t>(packet.size(), 1));
    if (!packet.empty()) std::memcpy(b.Storage().data(), packet.data(), packet.size());
    b.Extend(packet.size());
    p->staged.push_back(std::move(b));
    SendStaged(*p, now);
    return;
  }
  p->Sent(now);
  if (p->new_handshake == kNever) p->new_handshake = now + kKeepaliveTimeout + kRekeyTimeout + Jitter();
  if (kp->initiator && (kp->send_nonce.load(std::memory_order_relaxed) > kRekeyAfterMessages ||
                        now - kp->created > kRekeyAfterTime))
    SendInitiation(*p, false, now);
  // Sealing runs outside the lock; the peer stays alive while the keypair
  // is held only if it is not removed meanwhile, so copy what is needed.
  Peer& peer = *p;
  if (obf_) {
    // AmneziaWG draws header values and padding from shared state.
    Encrypt(peer, kp, packet, now);
    return;
  }
  // After the unlock nothing may be read through p, which another thread could remove. kp is a
  // shared reference and keeps the keys alive by itself.
  net::AddrPort ep = p->endpoint;
  lk.unlock();
  // Concurrent senders each get their own nonce, though their packets may leave in a different
  // order; the receiver's window allows for that.
  uint64_t nonce = kp->send_nonce.fetch_add(1, std::memory_order_relaxed);
  if (nonce >= kRejectAfterMessages) return;
  pool::Buffer buf(TransportSize(packet.size(), o_.mtu));
  auto* m = reinterpret_cast<uint8_t*>(buf.Storage().data());
  size_t n = SealTransport(m, kTypeTransport, *kp, nonce, packet, o_.mtu);
  o_.send(std::span<uint8_t>(m, n), ep);
}

// ---- receiving

int Device::Classify(std::span<uint8_t> msg, size_t& skip) const {
  size_t n = msg.size();
  static constexpr size_t kSizes[3] = {kInitiationSize, kResponseSize, kCookieReplySize};
  if (!obf_) {
    if (n < 4) return 0;
    uint32_t t = Get32(msg.data());
    skip = 0;
    // Handshake and cookie messages have one exact size each, so a wrong length is refused here
    // and the handlers can read at fixed offsets.
    if (t >= 1 && t <= 3 && n == kSizes[t - 1]) return int(t);
    if (t == kTypeTransport && n >= kKeepaliveSize) return 4;
    return 0;
  }
  for (int k = 1; k <= 3; k++) {
    size_t pad = obf_->pad[k - 1];
    // The length is compared first, which keeps the read of the type field within the datagram.
    // With s1 = 20, an initiation has to be kInitiationSize + 20 bytes long with its type at
    // offset 20.
    if (n == kSizes[k - 1] + pad && obf_->type[k - 1].In(Get32(msg.data() + pad))) {
      skip = pad;
      return k;
    }
  }
  // Transport messages are tried last because they accept all lengths from a minimum up, and so
  // could also claim a handshake message if the configured ranges overlap.
  size_t pad = obf_->pad[3];
  if (n >= kKeepaliveSize + pad && obf_->type[3].In(Get32(msg.data() + pad))) {
    skip = pad;
    return 4;
  }
  return 0;
}

void Device::Receive(std::span<uint8_t> msg, const net::AddrPort& from) {
  size_t skip = 0;
  int kind = Classify(msg, skip);
  // Handlers see the message without its padding. HandleCookie gets no sender address because a
  // cookie reply does not move the peer's endpoint.
  auto m = msg.subspan(skip);
  switch (kind) {
    case 1: HandleInitiation(m, from); break;
    case 2: HandleResponse(m, from); break;
    case 3: HandleCookie(m); break;
    case 4: HandleTransport(m, from); break;
    default: break;  // junk, or not ours
  }
}

net::AddrPort Device::Roamed(const Peer& p, const net::AddrPort& from) const {
  // The optional callback can replace the address a peer was heard from before it becomes the
  // endpoint.
  return o_.endpoint_of ? o_.endpoint_of(p.keys.pub, from.Unmapped()) : from.Unmapped();
}

void Device::HandleInitiation(std::span<uint8_t> msg, const net::AddrPort& from) {
  std::lock_guard lk(mu_);
  if (closed_ || !has_key_) return;
  auto now = Now();
  // Filled in a local copy, so a message that fails to verify leaves the peer's own handshake
  // untouched.
  HandshakeState hs;
  Peer* peer = nullptr;
  // The sender's public key becomes known only partway through, so the peer is looked up from
  // inside. An unknown key returns null, and peer stays null too.
  auto info = ConsumeInitiation(self_, msg, hs, [&](const Key& pub) -> const PeerKeys* {
    auto it = by_key_.find(pub);
    if (it == by_key_.end()) return nullptr;
    peer = it->second;
    return &peer->keys;
  });
  if (!info || !peer) return;
  Peer& p = *peer;
  // A replayed initiation carries a timestamp we have seen.
  if (std::memcmp(info->timestamp.data(), p.last_timestamp.data(), 12) <= 0) return;
  // Stored before the response is built, so this same initiation is refused from now on, whatever
  // happens below.
  p.last_timestamp = info->timestamp;
  // The peer's initiation takes the place of one of ours still waiting. Its index is taken from hs
  // and so has to be removed before hs is overwritten.
  if (p.hs_indexed) index_.erase(p.hs.local_index);
  p.hs_indexed = false;
  p.hs_state = Peer::Hs::None;
  p.hs = hs;
  uint32_t idx = NewIndex();
  size_t pad = obf_ ? obf_->pad[1] : 0;
  std::vector<uint8_t> buf(pad + kResponseSize);
  std::span<uint8_t, kResponseSize> out(buf.data() + pad, kResponseSize);
  bool cookie = p.has_cookie && now - p.cookie_time < kCookieLife;
  auto keys = CreateResponse(p.keys, idx, p.hs, out, cookie ? &p.cookie : nullptr, Header(kTypeResponse));
  if (!keys) return;
  auto kp = std::make_shared<Keypair>();
  kp->send = keys->send, kp->recv = keys->recv;
  kp->local_index = idx, kp->remote_index = p.hs.remote_index;
  kp->initiator = false;
  kp->created = now;
  // The responder holds the new session as next until the initiator uses it.
  if (p.next) index_.erase(p.next->local_index);
  p.next = kp;
  // With the keypair set, HandleTransport accepts packets on this index at once, while
  // HandleResponse, which wants an entry without one, ignores it.
  index_[idx] = {&p, kp};
  // Set before the response goes out, so the answer returns to where the initiation came from.
  p.endpoint = Roamed(p, from);
  SendHandshake(p, out, kTypeResponse, "response", now);
  // Tick wipes all keys at this time unless a newer handshake moves it further ahead.
  p.zero_keys = now + 3 * kRejectAfterTime;
}

void Device::HandleResponse(std::span<uint8_t> msg, const net::AddrPort& from) {
  std::lock_guard lk(mu_);
  if (closed_ || !has_key_) return;
  auto now = Now();
  auto it = index_.find(Get32(msg.data() + 8));
  // An entry with a keypair is an established session, not a handshake awaiting its response.
  if (it == index_.end() || it->second.keypair) return;
  Peer& p = *it->second.peer;
  if (p.hs_state != Peer::Hs::InitiationSent) return;
  auto keys = ConsumeResponse(self_, p.keys, msg, p.hs);
  if (!keys) return;
  auto kp = std::make_shared<Keypair>();
  kp->send = keys->send, kp->recv = keys->recv;
  kp->local_index = p.hs.local_index, kp->remote_index = p.hs.remote_index;
  kp->initiator = true;
  kp->created = now;
  // The index of the initiation lives on as the session's local index; the same entry now carries
  // the keypair.
  index_[kp->local_index] = {&p, kp};
  // The entry now belongs to the session, and the next SendInitiation must not erase it as a
  // leftover handshake.
  p.hs_indexed = false;
  p.hs_state = Peer::Hs::None;
  if (p.previous) index_.erase(p.previous->local_index);
  // A session made as responder but not yet used by the peer is kept as previous, since the peer
  // may still send on it.
  if (p.next) {
    p.previous = std::move(p.next);
  } else {
    p.previous = std::move(p.current);
  }
  p.current = kp;
  p.endpoint = Roamed(p, from);
  Log(false, "peer(" + p.name + ") - Received handshake response");
  // Timers: session derived, handshake complete, authenticated packet received.
  p.zero_keys = now + 3 * kRejectAfterTime;
  p.retransmit = kNever;
  p.attempts = 0;
  p.new_handshake = kNever;
  // Lets HandleTransport ask for a rekey again when this new session nears its end.
  p.sent_last_minute = false;
  p.Traversed(now);
  // The responder starts sending only once it has heard us on the session.
  SendKeepalive(p, now);
}

void Device::HandleCookie(std::span<uint8_t> msg) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  auto it = index_.find(Get32(msg.data() + 4));
  if (it == index_.end()) return;
  Peer& p = *it->second.peer;
  // An entry with a keypair is accepted here, unlike in HandleResponse, because a cookie reply may
  // also answer a response we sent.
  if (!p.has_mac1) return;
  auto c = ConsumeCookieReply(p.keys, msg, p.last_mac1);
  if (!c) return;
  // Nothing is sent again right away; the next handshake message carries the cookie.
  p.cookie = *c;
  p.cookie_time = Now();
  p.has_cookie = true;
  Log(false, "peer(" + p.name + ") - Received cookie reply");
}

void Device::HandleTransport(std::span<uint8_t> msg, const net::AddrPort& from) {
  std::shared_ptr<Keypair> kp;
  auto now = Now();
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto it = index_.find(Get32(msg.data() + 4));
    if (it == index_.end() || !it->second.keypair) return;
    // Holding a reference keeps the keys alive while the packet is opened without the lock.
    kp = it->second.keypair;
  }
  uint64_t counter = Get64(msg.data() + 8);
  if (counter >= kRejectAfterMessages || now - kp->created >= kRejectAfterTime) return;
  auto body = msg.subspan(kTransportHeaderSize);
  // Decrypts in place, outside the lock, so other packets are not held up. Nothing on the peer has
  // changed yet, so a packet that fails to open leaves no trace.
  if (!Open(kp->recv, counter, body, body.data())) return;
  auto plain = body.first(body.size() - kTagSize);
  size_t iplen = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // The session may have been dropped while the lock was free. The peer pointer can be trusted
    // only if the index still leads to this same keypair.
    auto it = index_.find(kp->local_index);
    if (it == index_.end() || it->second.keypair != kp) return;
    // Comes after Open, so a packet with a false counter cannot push the window forward and shut
    // out real ones.
    if (!kp->replay.Check(counter)) return;
    Peer& p = *it->second.peer;
    // The first packet that opens on next proves that the initiator has the session, so it becomes
    // current and the old current moves to previous.
    if (p.next == kp) {
      if (p.previous) index_.erase(p.previous->local_index);
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
    }
    p.endpoint = Roamed(p, from);
    p.new_handshake = kNever;
    p.Traversed(now);
    auto& cur = p.current;
    // Asks for a new session before this one expires, even when we only receive and the age check
    // on sending never runs.
    if (cur && cur->initiator && !p.sent_last_minute &&
        now - cur->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      p.sent_last_minute = true;
      SendInitiation(p, false, now);
    }
    if (plain.empty()) return;  // keepalive
    // The first data packet arms a reply in case we have nothing to send ourselves; more packets
    // while it is armed only set the flag that Tick reads.
    if (p.send_keepalive == kNever) {
      p.send_keepalive = now + kKeepaliveTimeout;
    } else {
      p.need_another_keepalive = true;
    }
    iplen = IPLength(plain);
    int fam = 0;
    const uint8_t* src = nullptr;
    if (!iplen || !PacketAddr(plain, false, fam, src)) return;
    // Cryptokey routing: the inner source must be one the device routes
    // to this very peer.
    if (routes_->Find(fam, src) != &p) return;
  }
  // Outside the lock: the stack may answer at once through Send.
  o_.deliver(plain.first(iplen));
}

// Must be called regularly, since no timer runs by itself and a deadline is noticed only at the
// next call. Each timer is disarmed before its action, as the action may arm it again.
void Device::Tick() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  auto now = Now();
  for (auto& pp : peers_) {
    Peer& p = *pp;
    if (p.retransmit <= now) {
      p.retransmit = kNever;
      // Retries go on while attempts is at most the limit, which makes limit + 1 of them. With the
      // first initiation that gives the limit + 2 named in the log line.
      if (p.attempts > kMaxTimerHandshakes) {
        Log(false, "peer(" + p.name + ") - Handshake did not complete after " +
                       std::to_string(kMaxTimerHandshakes + 2) + " attempts, giving up");
        p.staged.clear();
        // Old keys must not linger after giving up, but a wipe that is already scheduled keeps its
        // earlier time.
        if (p.zero_keys == kNever) p.zero_keys = now + 3 * kRejectAfterTime;
      } else {
        p.attempts++;
        Log(false, "peer(" + p.name + ") - Handshake did not complete after 5 seconds, retrying (try " +
                       std::to_string(p.attempts + 1) + ")");
        SendInitiation(p, true, now);
      }
    }
    if (p.send_keepalive <= now) {
      p.send_keepalive = kNever;
      SendKeepalive(p, now);
      if (p.need_another_keepalive) {
        p.need_another_keepalive = false;
        // Has to follow SendKeepalive, because Sent clears this very timer when a packet goes out.
        p.send_keepalive = now + kKeepaliveTimeout;
      }
    }
    if (p.new_handshake <= now) {
      p.new_handshake = kNever;
      Log(false, "peer(" + p.name + ") - Retrying handshake because we stopped hearing back after 15 seconds");
      SendInitiation(p, false, now);
    }
    if (p.zero_keys <= now) {
      p.zero_keys = kNever;
      // Drops the sessions as well as a handshake in progress; the peer stays configured and the
      // next packet starts over.
      ClearKeys(p);
    }
    if (p.persistent <= now) {
      p.persistent = kNever;
      // When this sends something, Traversed arms the timer for the next interval, provided a
      // keepalive is still configured.
      SendKeepalive(p, now);
    }
  }
}

}  // namespace nimbra::wireguard
