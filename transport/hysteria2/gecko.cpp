/*
 * Sends each packet whose first byte has its high bit set as two to eight padded fragments, and
 * joins them again on the other side; other packets pass unchanged. GeckoConn does this over an
 * inner packet connection, which NewGecko makes a Salamander one. The reassembler keeps unfinished
 * packets in parts_ by source and id, their number per source in per_source_, and arrival order in
 * order_. Keys in order_ may outlive their entry, so each one is looked up before use.
 */
#include "transport/hysteria2/gecko.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "transport/hysteria2/salamander.h"

namespace nimbra::hysteria2 {

// Each frame is a marker byte, the id, index and count, a 16-bit padding length, the padding, then
// the chunk. The count must be nonzero and fit four bits.
std::vector<std::vector<uint8_t>> GeckoFragments(std::span<const uint8_t> packet, uint8_t msg_id, size_t count,
                                                 size_t min_size, size_t max_size) {
  std::vector<std::vector<uint8_t>> out;
  size_t chunk = packet.size() / count;
  for (size_t i = 0; i < count; i++) {
    // The last chunk takes the remainder: 1200 bytes in 7 parts give six of 171 and one of 174.
    size_t len = i + 1 == count ? packet.size() - chunk * i : chunk;
    // Includes the salt, which is not written here, so that the size limits apply to the datagram
    // after the salt is added.
    size_t natural = kSalamanderSalt + kGeckoHeader + len;
    size_t pad = 0;
    if (natural < max_size) {
      size_t lo = std::max(min_size, natural);
      // Uniform over lo to max_size, both included. With limits 512 and 1200 and a natural size of
      // 200, the target is 512 to 1200 and the padding 312 to 1000.
      size_t target = lo + randombytes_uniform(static_cast<uint32_t>(max_size - lo + 1));
      pad = target - natural;
    }
    std::vector<uint8_t> f(kGeckoHeader + pad + len);
    f[0] = 0x80;
    f[1] = msg_id;
    // Index 2 of 5 becomes 0x25.
    f[2] = static_cast<uint8_t>((i << 4) | count);
    f[3] = static_cast<uint8_t>(pad >> 8);
    f[4] = static_cast<uint8_t>(pad);
    if (pad) randombytes_buf(f.data() + kGeckoHeader, pad);
    std::memcpy(f.data() + kGeckoHeader + pad, packet.data() + chunk * i, len);
    out.push_back(std::move(f));
  }
  return out;
}

// Leaves order_ alone. The key is read again after the erase, so it must not refer into parts_.
void GeckoReassembler::Drop(const Key& k) {
  auto it = parts_.find(k);
  if (it == parts_.end()) return;
  parts_.erase(it);
  auto s = per_source_.find(k.first);
  if (s != per_source_.end() && --s->second == 0) per_source_.erase(s);
}

std::optional<std::vector<uint8_t>> GeckoReassembler::Feed(std::span<const uint8_t> frame, const std::string& source,
                                                           Clock::time_point now) {
  if (frame.size() < kGeckoHeader) return std::nullopt;
  uint8_t id = frame[1], index = frame[2] >> 4, total = frame[2] & 0x0f;
  size_t pad = (size_t{frame[3]} << 8) | frame[4];
  // Checked before any state changes: the index must lie within the count, and the padding within
  // the frame.
  if (total < 2 || total > 8 || index >= total || kGeckoHeader + pad > frame.size()) return std::nullopt;
  // Entries past their lifetime go first, oldest first.
  while (!order_.empty()) {
    // Stops at the first entry still young; keys whose packet is already gone are simply removed.
    auto it = parts_.find(order_.front());
    if (it != parts_.end() && now - it->second.born < kGeckoLifetime) break;
    if (it != parts_.end()) Drop(order_.front());
    order_.pop_front();
  }
  Key key{source, id};
  auto it = parts_.find(key);
  if (it == parts_.end()) {
    // A source at its limit is refused a new packet, while a full table below makes room by
    // evicting the oldest.
    if (per_source_[source] >= kGeckoMaxIncompletePerSource) return std::nullopt;
    while (parts_.size() >= kGeckoMaxIncomplete && !order_.empty()) {
      Drop(order_.front());
      order_.pop_front();
    }
    Partial p;
    p.total = total;
    p.chunks.resize(total);
    p.born = now;
    it = parts_.emplace(key, std::move(p)).first;
    // Counted after the eviction, which may have erased this source's counter.
    per_source_[source]++;
    order_.push_back(key);
    if (order_.size() > 4 * kGeckoMaxIncomplete) {
      // Keys of completed packets pile up behind a young one: keep the
      // live ones only, oldest first.
      std::vector<std::pair<Clock::time_point, Key>> live;
      for (auto& [k, v] : parts_) live.emplace_back(v.born, k);
      std::sort(live.begin(), live.end());
      order_.clear();
      for (auto& [t, k] : live) order_.push_back(k);
    }
  }
  auto& p = it->second;
  if (p.total != total || !p.chunks[index].empty()) return std::nullopt;
  auto chunk = frame.subspan(kGeckoHeader + pad);
  // An empty chunk marks a free slot, so storing one would let a repeat of the same index be
  // counted twice.
  if (chunk.empty()) return std::nullopt;
  p.chunks[index].assign(chunk.begin(), chunk.end());
  if (++p.have < p.total) return std::nullopt;
  std::vector<uint8_t> whole;
  for (auto& c : p.chunks) whole.insert(whole.end(), c.begin(), c.end());
  // Frees the id for reuse and invalidates p, so it comes after the join.
  Drop(key);
  return whole;
}

Task<Result<net::ReadFromResult>> GeckoConn::ReadFrom(net::MutableBytes buf) {
  uint8_t local[2048];
  for (;;) {
    auto r = co_await pc_->ReadFrom(std::as_writable_bytes(std::span(local)));
    if (!r) co_return r;
    // Without a byte received, local[0] would say nothing about this datagram.
    if (r->n == 0) continue;
    if ((local[0] & 0x80) == 0) {  // a short header passes as it is
      size_t n = std::min(r->n, buf.size());
      std::memcpy(buf.data(), local, n);
      co_return net::ReadFromResult{n, r->from};
    }
    auto whole = reasm_.Feed(std::span<const uint8_t>(local, r->n), r->from.String(), GeckoReassembler::Clock::now());
    if (!whole) continue;
    // A packet larger than the caller's buffer is cut to fit.
    size_t n = std::min(whole->size(), buf.size());
    std::memcpy(buf.data(), whole->data(), n);
    co_return net::ReadFromResult{n, r->from};
  }
}

Task<Result<size_t>> GeckoConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  if (buf.empty() || (static_cast<uint8_t>(buf[0]) & 0x80) == 0) co_return co_await pc_->WriteTo(buf, to);
  // 2 plus 0 to 6 gives 2 to 8 fragments, the range Feed accepts.
  size_t count = 2 + randombytes_uniform(7);
  auto frags = GeckoFragments(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), next_id_++,
                              count, min_, max_);
  for (auto& f : frags) {
    auto w = co_await pc_->WriteTo(std::as_bytes(std::span(f)), to);
    if (!w) co_return Fail(w.error());
  }
  // Reports the caller's packet size, not the larger total of the fragments.
  co_return buf.size();
}

Result<std::pair<size_t, size_t>> GeckoSizes(int64_t min_size, int64_t max_size) {
  // Defaults are filled in before the check, so a minimum of 0 with a maximum of 300 fails, as 512
  // exceeds 300.
  if (min_size == 0) min_size = 512;
  if (max_size == 0) max_size = 1200;
  if (min_size < 1 || max_size < min_size || max_size > 2048) return Fail(ErrGeckoPacketSize);
  return std::pair{static_cast<size_t>(min_size), static_cast<size_t>(max_size)};
}

Result<net::PacketConnPtr> NewGecko(net::PacketConnPtr pc, std::string psk, size_t min_size, size_t max_size) {
  NIMBRA_TRY(auto sizes, GeckoSizes(static_cast<int64_t>(min_size), static_cast<int64_t>(max_size)));
  NIMBRA_TRY(auto salamander, NewSalamander(std::move(pc), std::move(psk)));
  return net::PacketConnPtr(std::make_shared<GeckoConn>(std::move(salamander), sizes.first, sizes.second));
}

}  // namespace nimbra::hysteria2
