/*
 * Adds Reed-Solomon parity packets to a packet stream and rebuilds lost data packets from them.
 * FecEncoder stamps each data packet in place, keeps a copy, and returns parity once a group is
 * full. FecDecoder collects packets by group and returns only rebuilt shards, so the caller takes
 * received data packets from the input itself. A packet's place in its group is its sequence
 * number modulo the shard count, so both ends need the same data and parity counts.
 */
#include "transport/kcptun/fec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "common/utils/bytes.h"

namespace nimbra::kcptun {
namespace {

// Arithmetic in the field of 256 elements, where addition and subtraction are both XOR. Products
// come from adding logarithms; zero has no logarithm, so it is handled apart.
struct Gf {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  // mul[a] is the row of products a * x, so a shard is multiplied by table.
  std::array<std::array<uint8_t, 256>, 256> mul{};
  Gf() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = uint8_t(x);
      log[x] = uint8_t(i);
      x <<= 1;
      // Reduces back to eight bits: 0x80 doubles to 0x100 and becomes 0x1d, so exp[7] is 0x80 and
      // exp[8] is 0x1d.
      if (x & 0x100) x ^= 0x11d;
    }
    // The powers repeat after 255, so a sum of two logarithms, at most 508, needs no modulo.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) mul[a][b] = (a && b) ? exp[log[a] + log[b]] : 0;
  }
  uint8_t Mul(uint8_t a, uint8_t b) const { return mul[a][b]; }
  // b must not be zero. Adding 255 keeps the index from going negative: logarithms 3 and 5 give
  // 253.
  uint8_t Div(uint8_t a, uint8_t b) const { return a ? exp[(log[a] + 255 - log[b]) % 255] : 0; }
  uint8_t Pow(uint8_t a, int n) const {
    // This test comes first so that 0 to the power 0 is 1, which the first row of the matrix in
    // ReedSolomon needs.
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
};

const Gf& Field() {
  static const Gf f;
  return f;
}


// Inverts the n x n matrix a in place; false when it is singular.
bool Invert(std::vector<uint8_t>& a, int n) {
  // Gauss-Jordan elimination: every row step on a is repeated on inv, which starts as the identity
  // and ends as the inverse. On failure a is left partly reduced.
  const auto& f = Field();
  std::vector<uint8_t> inv(size_t(n) * n, 0);
  for (int i = 0; i < n; ++i) inv[size_t(i) * n + i] = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    while (p < n && a[size_t(p) * n + c] == 0) ++p;
    if (p == n) return false;
    if (p != c)
      for (int k = 0; k < n; ++k) {
        std::swap(a[size_t(p) * n + k], a[size_t(c) * n + k]);
        std::swap(inv[size_t(p) * n + k], inv[size_t(c) * n + k]);
      }
    // Copied first, because the loop overwrites the pivot cell itself; e below is copied for the
    // same reason.
    uint8_t d = a[size_t(c) * n + c];
    for (int k = 0; k < n; ++k) {
      a[size_t(c) * n + k] = f.Div(a[size_t(c) * n + k], d);
      inv[size_t(c) * n + k] = f.Div(inv[size_t(c) * n + k], d);
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      uint8_t e = a[size_t(r) * n + c];
      if (!e) continue;
      for (int k = 0; k < n; ++k) {
        a[size_t(r) * n + k] ^= f.Mul(e, a[size_t(c) * n + k]);
        inv[size_t(r) * n + k] ^= f.Mul(e, inv[size_t(c) * n + k]);
      }
    }
  }
  a = std::move(inv);
  return true;
}

// dst ^= c * src over len bytes (dst = c * src when first).
void MulAdd(std::byte* dst, const std::byte* src, uint8_t c, size_t len, bool first) {
  // One table row serves the whole shard. With first set the old contents of dst are ignored, so
  // buffers reused from an earlier group need no clearing.
  const auto& row = Field().mul[c];
  auto* d = reinterpret_cast<uint8_t*>(dst);
  auto* s = reinterpret_cast<const uint8_t*>(src);
  if (first) {
    for (size_t i = 0; i < len; ++i) d[i] = row[s[i]];
  } else {
    for (size_t i = 0; i < len; ++i) d[i] ^= row[s[i]];
  }
}

}  // namespace

// Multiplying the Vandermonde matrix by the inverse of its top square turns the first rows into
// the identity, so data shards travel unchanged and the rest give parity. With 2 data and 1 parity
// shards the last row is (3, 2): parity is 3*d0 ^ 2*d1. Row numbers are cast to a byte, so the
// total must not exceed 256 if the rows are to differ.
ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  const auto& f = Field();
  const int total = data + parity;
  std::vector<uint8_t> v(size_t(total) * data);
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) v[size_t(r) * data + c] = f.Pow(uint8_t(r), c);
  std::vector<uint8_t> top(v.begin(), v.begin() + ptrdiff_t(data) * data);
  (void)Invert(top, data);  // a Vandermonde square over distinct points is invertible
  m_.assign(size_t(total) * data, 0);
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) {
      uint8_t acc = 0;
      for (int k = 0; k < data; ++k) acc ^= f.Mul(v[size_t(r) * data + k], top[size_t(k) * data + c]);
      m_[size_t(r) * data + c] = acc;
    }
}

void ReedSolomon::Encode(std::span<const std::byte* const> data, std::span<std::byte* const> parity,
                         size_t len) const {
  for (int i = 0; i < parity_; ++i)
    for (int k = 0; k < data_; ++k)
      MulAdd(parity[i], data[k], m_[size_t(data_ + i) * data_ + k], len, k == 0);
}

// Takes the matrix rows of the first data_ shards present and inverts them to get back from those
// shards to the data. Only missing data shards are written, not parity. Every shard must have len
// bytes of room, the present ones padded to it.
bool ReedSolomon::Reconstruct(std::span<std::byte* const> shards, std::span<const bool> present, size_t len) const {
  std::vector<int> rows;
  for (int i = 0; i < data_ + parity_ && int(rows.size()) < data_; ++i)
    if (present[i]) rows.push_back(i);
  if (int(rows.size()) < data_) return false;
  std::vector<uint8_t> sub(size_t(data_) * data_);
  for (int r = 0; r < data_; ++r)
    std::memcpy(&sub[size_t(r) * data_], &m_[size_t(rows[r]) * data_], size_t(data_));
  if (!Invert(sub, data_)) return false;
  for (int d = 0; d < data_; ++d) {
    if (present[d]) continue;
    for (int k = 0; k < data_; ++k) MulAdd(shards[d], shards[rows[k]], sub[size_t(d) * data_ + k], len, k == 0);
  }
  return true;
}

FecEncoder::FecEncoder(int data, int parity, size_t offset)
    : rs_(data, parity), offset_(offset), cache_(size_t(data + parity), std::vector<std::byte>(kMtuLimit)) {
  const uint32_t shard = uint32_t(data + parity);
  // The largest multiple of the group size in 32 bits: 4,294,967,287 for 13 shards. Wrapping there
  // keeps sequence numbers aligned with groups.
  paws_ = 0xffffffffu / shard * shard;
}

// p leaves offset_ bytes free, then the FEC header and two length bytes before the data, and must
// fit in kMtuLimit.
std::span<const std::span<std::byte>> FecEncoder::Encode(std::span<std::byte> p) {
  out_.clear();
  std::byte* h = p.data() + offset_;
  PutLe32(h, next_++);
  PutLe16(h + 4, kTypeData);
  const size_t payload = offset_ + kFecHeaderSize;
  // Written before the copy, so parity covers it and a rebuilt shard tells its true length under
  // the padding. The value counts its own two bytes.
  PutLe16(p.data() + payload, uint16_t(p.size() - payload));
  auto& c = cache_[size_t(count_)];
  std::memcpy(c.data() + payload, p.data() + payload, p.size() - payload);
  // The zero tail of each shard up to the group's longest.
  if (p.size() < kMtuLimit) std::memset(c.data() + p.size(), 0, kMtuLimit - p.size());
  max_size_ = std::max(max_size_, p.size());
  if (++count_ < rs_.Data()) return {};

  std::vector<const std::byte*> data(static_cast<size_t>(rs_.Data()));
  std::vector<std::byte*> parity(static_cast<size_t>(rs_.Parity()));
  for (int i = 0; i < rs_.Data(); ++i) data[size_t(i)] = cache_[size_t(i)].data() + payload;
  for (int i = 0; i < rs_.Parity(); ++i) parity[size_t(i)] = cache_[size_t(rs_.Data() + i)].data() + payload;
  rs_.Encode(data, parity, max_size_ - payload);
  for (int i = 0; i < rs_.Parity(); ++i) {
    auto& pc = cache_[size_t(rs_.Data() + i)];
    PutLe32(pc.data() + offset_, next_);
    PutLe16(pc.data() + offset_ + 4, kTypeParity);
    // Sequence numbers wrap only after a whole group.
    next_ = (next_ + 1) % paws_;
    // These spans point into cache_, so they have to be used before the next Encode. The first
    // offset_ bytes are not filled in here.
    out_.emplace_back(pc.data(), max_size_);
  }
  count_ = 0;
  max_size_ = 0;
  return out_;
}

FecDecoder::FecDecoder(int data, int parity) : rs_(data, parity), shard_size_(data + parity) {}

std::span<const std::span<const std::byte>> FecDecoder::Decode(std::span<const std::byte> pkt, uint32_t now_ms) {
  out_.clear();
  recovered_.clear();
  if (pkt.size() < kFecHeaderSizePlus2 || pkt.size() > kMtuLimit) return {};
  const uint32_t seq = Le32(pkt.data());
  const uint16_t type = Le16(pkt.data() + 4);
  const int idx = int(seq % uint32_t(shard_size_));
  // With 10 data and 3 parity shards, sequence number 24 has index 11 and base 13, so it must be
  // parity.
  if ((idx < rs_.Data()) != (type == kTypeData)) return {};
  const uint32_t base = seq - uint32_t(idx);

  // Late packets of a finished group stop here, or they would open it again as a new one.
  for (size_t i = 0; i < done_count_; ++i)
    if (done_[i] == base) return {};
  // Groups that waited too long give up.
  std::erase_if(groups_, [&](const Group& g) { return now_ms - g.ts > kExpireMs; });
  auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.base == base; });
  if (it == groups_.end()) {
    if (groups_.size() >= kMaxGroups) groups_.erase(groups_.begin());
    Group g;
    g.base = base;
    // Set once and never refreshed, so age counts from the group's first packet. The unsigned
    // difference used for expiry stays right when now_ms wraps.
    g.ts = now_ms;
    g.shards.resize(size_t(shard_size_));
    groups_.push_back(std::move(g));
    it = std::prev(groups_.end());
  }
  Group& g = *it;
  auto& slot = g.shards[size_t(idx)];
  if (slot.Cap()) return {};  // a duplicate
  auto body = pkt.subspan(kFecHeaderSize);
  slot = pool::Buffer(kMtuLimit);
  slot.Reset();
  slot.Write(body);
  ++g.count;
  if (idx < rs_.Data()) ++g.data_count;
  g.max_len = std::max(g.max_len, body.size());
  if (g.count < rs_.Data()) return {};
  if (g.data_count < rs_.Data()) {
    const size_t n = static_cast<size_t>(shard_size_);
    std::vector<std::byte*> shards(n);
    // A plain array, because std::vector<bool> packs its bits and cannot be viewed as a span of
    // bool.
    std::unique_ptr<bool[]> present(new bool[n]);
    for (int i = 0; i < shard_size_; ++i) {
      auto& s = g.shards[size_t(i)];
      // Recorded before the missing slot gets a buffer, after which Cap would no longer tell the
      // two apart.
      present[size_t(i)] = s.Cap() != 0;
      if (!s.Cap()) {
        s = pool::Buffer(kMtuLimit);
        s.Reset();
      }
      // Shards are zero-padded to the longest of the group.
      if (s.Len() < g.max_len) std::memset(s.Data() + s.Len(), 0, g.max_len - s.Len());
      shards[size_t(i)] = s.Data();
    }
    if (rs_.Reconstruct(shards, std::span<const bool>(present.get(), n), g.max_len)) {
      for (int i = 0; i < rs_.Data(); ++i) {
        if (present[size_t(i)]) continue;
        auto& s = g.shards[size_t(i)];
        // A rebuilt shard has the length of the group's longest, padding included.
        s.Truncate(g.max_len);
        recovered_.push_back(std::move(s));
      }
    }
  }
  groups_.erase(it);
  // Recorded whether or not anything had to be rebuilt. done_ is a ring, so the oldest entry gives
  // way.
  done_[done_next_] = base;
  done_next_ = (done_next_ + 1) % done_.size();
  done_count_ = std::min(done_count_ + 1, done_.size());
  // The views are taken only once recovered_ has stopped growing, and they last until the next
  // Decode clears it.
  for (auto& r : recovered_) out_.emplace_back(r.Content());
  return out_;
}

}  // namespace nimbra::kcptun
