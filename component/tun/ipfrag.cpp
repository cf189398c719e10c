/*
 * Recognizes IPv4 and IPv6 fragments, rebuilds datagrams from them, and cuts outgoing packets down
 * to an MTU. ParseFragment checks lengths and fills a FragmentInfo; Add relies on that and copies
 * by its offsets without checking the packet again. Under the mutex, Add has Find pick a slot by
 * addresses, protocol and id, has Hold size its pooled buffer, and hands the buffer out once the
 * byte count is full. Fragment shares no state with this and works inside the caller's buffer.
 */
#include "component/tun/ipfrag.h"

#include <bit>
#include <cstring>

#include "component/tun/ip.h"

namespace nimbra::tun::ip {
namespace {

constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragmentHdr = 44, kDestOpts = 60;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, static_cast<uint16_t>(v >> 16));
  Store16(p + 2, static_cast<uint16_t>(v));
}
void SetV4Checksum(uint8_t* h) {
  Store16(h + 10, 0);
  Store16(h + 10, static_cast<uint16_t>(~Fold(Sum(h, 20))));
}
uint8_t* Bytes(pool::Buffer& b) { return reinterpret_cast<uint8_t*>(b.Data()); }

}  // namespace

bool ParseFragment(std::span<const uint8_t> b, FragmentInfo& f) {
  if (b.size() < 20) return false;
  f.version = b[0] >> 4;
  if (f.version == 4) {
    size_t ihl = static_cast<size_t>(b[0] & 0x0f) * 4;
    size_t total = Load16(&b[2]);
    // A total equal to the header length would be an empty piece, so it is refused too.
    if (ihl < 20 || total <= ihl || total > b.size()) return false;
    uint16_t frag = Load16(&b[6]);
    f.more = frag & 0x2000;
    // The field counts units of 8 bytes: 157 means byte 1256.
    f.offset = static_cast<uint32_t>(frag & 0x1fff) * 8;
    if (!f.more && f.offset == 0) return false;
    f.id = Load16(&b[4]);
    f.proto = b[9];
    f.data_at = ihl;
    f.data_len = total - ihl;
  } else if (f.version == 6) {
    if (b.size() < 40) return false;
    size_t total = 40 + static_cast<size_t>(Load16(&b[4]));
    if (total > b.size()) return false;
    uint8_t nh = b[6];
    size_t at = 40;
    // The headers a Fragment header may follow.
    for (int i = 0; i < 8 && nh != kFragmentHdr; i++) {
      if ((nh != kHopByHop && nh != kRouting && nh != kDestOpts) || at + 8 > total) return false;
      nh = b[at];
      // The length byte leaves out the first 8 bytes: a value of 1 skips 16. This may step past
      // total, so the bound is checked again before the next read.
      at += (static_cast<size_t>(b[at + 1]) + 1) * 8;
    }
    if (nh != kFragmentHdr || at + 8 > total) return false;
    uint16_t om = Load16(&b[at + 2]);
    f.proto = b[at];
    // The low three bits are not part of the offset, so masking them yields bytes directly: 0x04d1
    // is offset 1232 with more set.
    f.offset = om & 0xfff8;
    f.more = om & 1;
    f.id = Load32(&b[at + 4]);
    f.data_at = at + 8;
    f.data_len = total - f.data_at;
    if (f.proto == kFragmentHdr) return false;
  } else {
    return false;
  }
  // Every piece but the last carries a multiple of 8 bytes.
  return f.data_len > 0 && (!f.more || f.data_len % 8 == 0);
}

// One datagram being collected. A dead entry stays used, so its key still matches late pieces, but
// its buffer is released. Only the first `pieces` ranges are meaningful, and they never overlap.
struct Reassembler::Entry {
  bool used = false, dead = false;
  int version = 0;
  uint8_t proto = 0;
  uint32_t id = 0;
  std::array<uint8_t, 32> addrs{};
  Clock::time_point born{};
  pool::Buffer buf;
  bool total_known = false;
  uint32_t total = 0, got = 0;
  size_t pieces = 0;
  std::array<Range, kMaxPieces> ranges{};
};

Reassembler::Reassembler(Limits l) : l_(l) {
  // Find needs at least one slot to evict when none is free.
  if (l_.max_pending == 0) l_.max_pending = 1;
}
// Defined here because Entry is incomplete in the header.
Reassembler::~Reassembler() = default;

size_t Reassembler::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

size_t Reassembler::HeldBytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

// The caller holds mu_. Cap is read before Release, and must be 0 for a dead entry, whose bytes
// abandon has already subtracted.
void Reassembler::Drop(Entry& e) {
  bytes_ -= e.buf.Cap();
  e.buf.Release();
  e.used = false;
  pending_--;
}

// One pass expires old entries, looks for the key and remembers the first free and the oldest
// slot. Expiry comes before the comparison, so a late piece of an expired datagram starts a new
// entry. A match leaves born alone: the timeout runs from the first piece.
Reassembler::Entry* Reassembler::Find(std::span<const uint8_t> pkt, const FragmentInfo& f, Clock::time_point now) {
  if (!slots_) slots_ = std::make_unique<Entry[]>(l_.max_pending);
  std::array<uint8_t, 32> addrs{};
  if (f.version == 4) {
    // IPv4 fills 8 of the 32 bytes; the rest stay zero, so whole arrays compare correctly.
    std::memcpy(addrs.data(), &pkt[12], 8);
  } else {
    std::memcpy(addrs.data(), &pkt[8], 32);
  }
  Entry* free = nullptr;
  Entry* oldest = nullptr;
  for (size_t i = 0; i < l_.max_pending; i++) {
    Entry& e = slots_[i];
    if (e.used && now - e.born >= l_.timeout) Drop(e);
    if (!e.used) {
      if (!free) free = &e;
      continue;
    }
    if (e.version == f.version && e.proto == f.proto && e.id == f.id && e.addrs == addrs) return &e;
    if (!oldest || e.born < oldest->born) oldest = &e;
  }
  // With no free slot every entry is in use, so oldest is set.
  if (!free) {
    Drop(*oldest);
    free = oldest;
  }
  Entry& e = *free;
  e.used = true;
  e.dead = false;
  e.version = f.version;
  e.proto = f.proto;
  e.id = f.id;
  e.addrs = addrs;
  e.born = now;
  e.total_known = false;
  e.total = e.got = 0;
  e.pieces = 0;
  pending_++;
  return &e;
}

// Makes room for need bytes in e's buffer, evicting the oldest others while
// the total would pass its cap.
bool Reassembler::Hold(Entry& e, size_t need) {
  if (e.buf.Cap() >= need) return true;
  size_t cap = std::bit_ceil(std::max<size_t>(need, pool::kMinSize));
  // The entry's present buffer is left out of the sum because the new one replaces it.
  while (bytes_ - e.buf.Cap() + cap > l_.max_bytes) {
    Entry* oldest = nullptr;
    for (size_t i = 0; i < l_.max_pending; i++) {
      Entry& o = slots_[i];
      if (o.used && &o != &e && o.buf.Cap() && (!oldest || o.born < oldest->born)) oldest = &o;
    }
    if (!oldest) return false;
    Drop(*oldest);
  }
  pool::Buffer nb(cap);
  // Pieces may lie anywhere in the buffer, so its full capacity is copied.
  if (e.buf.Cap()) std::memcpy(nb.Data(), e.buf.Data(), e.buf.Cap());
  bytes_ += nb.Cap();
  bytes_ -= e.buf.Cap();
  e.buf = std::move(nb);
  return true;
}

pool::Buffer Reassembler::Add(std::span<const uint8_t> pkt, const FragmentInfo& f, Clock::time_point now) {
  const size_t hdr = f.version == 4 ? 20 : 40;
  const uint32_t end = f.offset + static_cast<uint32_t>(f.data_len);
  // Checked before Find, so an oversized piece neither takes a slot nor evicts anything. IPv4 is
  // held to 65535, the most its 16-bit length can state.
  if (hdr + end > kMaxDatagram || (f.version == 4 && hdr + end > 0xffff)) return {};
  if (f.version == 6 && f.offset == 0 && !f.more) {
    // An atomic fragment: a whole datagram behind a Fragment header.
    pool::Buffer out(hdr + end);
    uint8_t* b = Bytes(out);
    std::memcpy(b, pkt.data(), 40);
    Store16(b + 4, static_cast<uint16_t>(end));
    b[6] = f.proto;
    std::memcpy(b + 40, pkt.data() + f.data_at, f.data_len);
    out.Truncate(hdr + end);
    return out;
  }
  std::lock_guard lk(mu_);
  Entry& e = *Find(pkt, f, now);
  if (e.dead) return {};
  // Frees the memory but keeps used and born, so the entry still counts as pending until it
  // expires or is evicted.
  auto abandon = [&] {
    bytes_ -= e.buf.Cap();
    e.buf.Release();
    e.dead = true;
    return pool::Buffer{};
  };
  // The last piece fixes the total. A second, different total, or a piece reaching past it,
  // abandons the datagram whichever arrives first.
  if (!f.more) {
    if (e.total_known && e.total != end) return abandon();
    for (size_t i = 0; i < e.pieces; i++)
      if (e.ranges[i].end > end) return abandon();
    e.total_known = true;
    e.total = end;
  } else if (e.total_known && end > e.total) {
    return abandon();
  }
  for (size_t i = 0; i < e.pieces; i++) {
    const Range& r = e.ranges[i];
    if (r.begin == f.offset && r.end == end) return {};  // a duplicate
    // Ranges are half-open: [0, 1256) and [1256, 2512) only touch, while [1248, 2504) overlaps
    // both.
    if (f.offset < r.end && r.begin < end) return abandon();
  }
  if (e.pieces == kMaxPieces || !Hold(e, hdr + end)) return abandon();
  // Taken after Hold, which may have moved the buffer.
  uint8_t* b = Bytes(e.buf);
  std::memcpy(b + hdr + f.offset, pkt.data() + f.data_at, f.data_len);
  if (f.offset == 0) std::memcpy(b, pkt.data(), hdr);
  e.ranges[e.pieces++] = {f.offset, end};
  e.got += static_cast<uint32_t>(f.data_len);
  // Disjoint pieces inside [0, total) adding up to total cover it all.
  if (!e.total_known || e.got != e.total) return {};
  if (f.version == 4) {
    b[0] = 0x45;
    Store16(b + 2, static_cast<uint16_t>(hdr + e.total));
    Store16(b + 6, 0);
    SetV4Checksum(b);
  } else {
    Store16(b + 4, static_cast<uint16_t>(e.total));
    // The copied header still names the first extension header, which is no longer there.
    b[6] = e.proto;
  }
  // Ownership passes to the caller, so the slot is cleared by hand; Drop would release the buffer.
  pool::Buffer out = std::move(e.buf);
  bytes_ -= out.Cap();
  out.Truncate(hdr + e.total);
  e.buf = pool::Buffer{};
  e.used = false;
  pending_--;
  return out;
}

bool Fragment(std::span<uint8_t> buf, size_t len, uint32_t mtu, uint32_t id,
              const std::function<void(std::span<const uint8_t>)>& out) {
  uint8_t* p = buf.data() + kFragmentHeadroom;
  if (buf.size() < kFragmentHeadroom + len || len < 20) return false;
  const bool v4 = (p[0] >> 4) == 4;
  if (v4) {
    if ((p[0] & 0x0f) != 5) return false;
    // Without don't-fragment a router on the way may cut it further: the
    // id keeps the pieces of different datagrams apart.
    Store16(p + 4, static_cast<uint16_t>(id));
    Store16(p + 6, 0);
    SetV4Checksum(p);
    if (len <= mtu) {
      out(std::span<const uint8_t>(p, len));
      return true;
    }
    if (mtu < 28) return false;
    // Rounded down to 8 bytes: an MTU of 1280 gives 1256 per piece.
    const size_t chunk = (mtu - 20) / 8 * 8, data = len - 20;
    uint8_t tmpl[20];
    // Later headers may overwrite the one at p, so each is built from this copy.
    std::memcpy(tmpl, p, 20);
    for (size_t o = 0; o < data; o += chunk) {
      const size_t n = std::min(chunk, data - o);
      // The header goes right before the piece, over bytes already sent.
      uint8_t* h = p + o;
      std::memcpy(h, tmpl, 20);
      Store16(h + 2, static_cast<uint16_t>(20 + n));
      Store16(h + 6, static_cast<uint16_t>((o + n < data ? 0x2000 : 0) | o / 8));
      SetV4Checksum(h);
      // The next header lands on this piece's tail, so out must finish with the bytes before
      // returning.
      out(std::span<const uint8_t>(h, 20 + n));
    }
    return true;
  }
  if (len < 40) return false;
  if (len <= mtu) {
    out(std::span<const uint8_t>(p, len));
    return true;
  }
  // 48 bytes of headers plus the smallest piece, 8 bytes.
  if (mtu < 56) return false;
  const size_t chunk = (mtu - 48) / 8 * 8, data = len - 40;
  uint8_t tmpl[40];
  std::memcpy(tmpl, p, 40);
  for (size_t o = 0; o < data; o += chunk) {
    const size_t n = std::min(chunk, data - o);
    uint8_t* h = buf.data() + o;  // 48 bytes of headers, then the piece at p + 40 + o
    std::memcpy(h, tmpl, 40);
    Store16(h + 4, static_cast<uint16_t>(8 + n));
    h[6] = kFragmentHdr;
    h[40] = tmpl[6];
    h[41] = 0;
    // The offset is a multiple of 8, which leaves the low bit free for the more flag.
    Store16(h + 42, static_cast<uint16_t>(o | (o + n < data ? 1 : 0)));
    Store32(h + 44, id);
    out(std::span<const uint8_t>(h, 48 + n));
  }
  return true;
}

}  // namespace nimbra::tun::ip
