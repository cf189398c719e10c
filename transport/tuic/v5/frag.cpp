/*
 * Cuts an outgoing UDP packet into pieces and puts incoming pieces back together. Fragment keeps
 * no state; Defragger::Feed collects pieces in sets_, keyed by packet id alone, so one Defragger
 * serves one association. Drop is the one place where a set leaves the map, which keeps bytes_
 * equal to the sum of the open sets' bytes.
 */
#include "transport/tuic/v5/frag.h"

#include <algorithm>

namespace nimbra::tuic::v5 {

Result<std::vector<Packet>> Fragment(const Packet& p, int64_t piece) {
  if (piece < 1) return Fail(ErrFragmentSize);
  if (p.data.size() > kMaxUdpPayload) return Fail(ErrPacketTooLarge);
  const size_t size = static_cast<size_t>(piece);
  // Rounds up: 2,500 bytes in pieces of 1,170 give 3, with 160 in the last. The lower bound of 1
  // lets an empty packet still go out as one piece.
  const size_t count = std::max<size_t>(1, (p.data.size() + size - 1) / size);
  if (count > 255) return Fail(ErrTooManyFragments);
  std::vector<Packet> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Packet f;
    f.version = p.version;
    f.assoc_id = p.assoc_id;
    f.pkt_id = p.pkt_id;
    f.frag_total = static_cast<uint8_t>(count);
    f.frag_id = static_cast<uint8_t>(i);
    if (i == 0) f.addr = p.addr;  // later pieces carry "none"
    const size_t from = i * size;
    const size_t n = std::min(size, p.data.size() - from);
    f.data.assign(p.data.begin() + static_cast<ptrdiff_t>(from), p.data.begin() + static_cast<ptrdiff_t>(from + n));
    out.push_back(std::move(f));
  }
  return out;
}

void Defragger::Drop(std::map<uint16_t, Set>::iterator it) {
  bytes_ -= it->second.bytes;
  sets_.erase(it);
}

void Defragger::Expire(Clock::time_point now) {
  for (auto it = sets_.begin(); it != sets_.end();) {
    // Taken first because Drop erases the element and so invalidates its iterator.
    auto next = std::next(it);
    if (now - it->second.last > limits_.max_age) Drop(it);
    it = next;
  }
}

std::optional<Packet> Defragger::Feed(Packet p, Clock::time_point now) {
  if (p.frag_total < 2) return p;
  if (p.frag_id >= p.frag_total) return std::nullopt;
  // Runs before the lookup, so a late piece can't join an expired set under the same id.
  Expire(now);
  auto it = sets_.find(p.pkt_id);
  if (it != sets_.end() && it->second.slots.size() != p.frag_total) {
    Drop(it);  // another total: a new set under a reused id
    it = sets_.end();
  }
  if (it == sets_.end()) {
    if (sets_.size() >= limits_.max_sets) {
      // The oldest set goes first; it is the likeliest to be lost.
      auto oldest = std::min_element(sets_.begin(), sets_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      Drop(oldest);
    }
    it = sets_.emplace(p.pkt_id, Set{}).first;
    it->second.slots.resize(p.frag_total);
  }
  Set& s = it->second;
  s.last = now;
  auto& slot = s.slots[p.frag_id];
  if (slot) return std::nullopt;  // a repeated piece
  // Without this piece the set stays incomplete, so it goes as a whole and frees its bytes.
  if (s.bytes + p.data.size() > kMaxUdpPayload || bytes_ + p.data.size() > limits_.max_bytes) {
    Drop(it);
    return std::nullopt;
  }
  // Both sums are taken before the move below empties p.data.
  s.bytes += p.data.size();
  bytes_ += p.data.size();
  slot = std::move(p);
  if (++s.count < s.slots.size()) return std::nullopt;
  // Piece 0 is the base because it alone carries the address.
  Packet whole = std::move(*s.slots[0]);
  whole.data.reserve(s.bytes);
  for (size_t i = 1; i < s.slots.size(); ++i)
    whole.data.insert(whole.data.end(), s.slots[i]->data.begin(), s.slots[i]->data.end());
  whole.frag_total = 1;
  whole.frag_id = 0;
  Drop(it);
  return whole;
}

}  // namespace nimbra::tuic::v5
