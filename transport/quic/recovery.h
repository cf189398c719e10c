// Loss recovery of one connection (RFC 9002): what was sent in each packet
// number space, what acknowledgements and the two loss thresholds make of
// it, the RTT estimate and the probe timeout.
//
// It reads no clock and knows no connection: every call takes the time,
// and what an acknowledged or lost packet carried goes to the caller's
// sink, so the connection decides what that means (streams, CRYPTO,
// path probes) and the tests drive recovery alone. Sinks are template
// parameters: the per-packet paths make no indirect call.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <vector>

#include "transport/quic/congestion.h"
#include "transport/quic/frames.h"

namespace nimbra::quic::detail {

// The round trip assumed before one is measured. RFC 9002 suggests 333 ms
// (a first probe timeout of a second); the handshake of a lossy mobile or
// long-distance path, where every lost first flight cost that second and
// then two and four more, is what our users judge us by, so we start at
// 100 ms as the widely deployed stacks do: a path slower than that costs a
// spurious probe of one datagram or two, under the amplification limit.
inline constexpr Duration kInitialRtt = std::chrono::milliseconds(100);
inline constexpr Duration kGranularity = std::chrono::milliseconds(1);
// A packet this many below the largest acknowledged is lost, at first: a
// packet declared lost and acknowledged after all raises the space's
// threshold past the reordering seen (RFC 9002 6.1.1), up to the most.
inline constexpr uint64_t kPacketThreshold = 3;
inline constexpr uint64_t kMaxPacketThreshold = 64;

// What a sent packet carried, to requeue on loss: never the packet itself.
struct Retx {
  enum Kind : uint8_t { kCrypto, kStream, kControl, kHandshakeDone };
  Kind kind;
  bool fin = false;
  uint64_t id = 0;
  uint64_t offset = 0;
  uint64_t len = 0;
  Bytes control;
};

struct SentPacket {
  TimePoint time{};
  uint32_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  bool mtu_probe = false;  // its loss says nothing about congestion
  bool ecn = false;        // left marked ECT(0)
  std::vector<Retx> frames;
};

class Recovery {
 public:
  struct Space {
    int64_t largest_acked = -1;
    std::map<uint64_t, SentPacket> sent;
    TimePoint loss_time{};
    TimePoint last_ack_eliciting{};
    uint64_t packet_threshold = kPacketThreshold;
    // The latest packets declared lost, with the largest acknowledged then:
    // one acknowledged later was reordered, not lost.
    struct Declared {
      uint64_t pn = 0, largest = 0;
    };
    std::array<Declared, 32> declared{};
    size_t declared_n = 0;  // entries in use, the newest at declared_at - 1
    size_t declared_at = 0;
  };

  // What one ACK frame did to the history.
  struct AckOutcome {
    bool rtt_sample = false;  // the largest is newly acknowledged and something it covers elicited it
    bool raises = false;      // the largest acknowledged went up
    uint64_t newly_marked = 0;  // packets sent ECT(0) among those newly acknowledged
    TimePoint largest_sent{};   // when the largest was sent (with rtt_sample)
  };

  // Which spaces may arm a probe timer, as the connection sees them.
  struct Arming {
    bool live[3] = {true, true, true};      // not discarded
    bool armable[3] = {true, true, true};   // live, with keys, and (1-RTT) after the handshake
    // A server at its amplification limit: no probe could go.
    bool blocked = false;
    // A client before its handshake completes keeps probing even with
    // nothing in flight (RFC 9002 6.2.2.1) in this space; -1: not so.
    int anti_deadlock = -1;
    // Where that probe's timer starts when the space never sent anything
    // that elicits an acknowledgement: the last packet the client took (the
    // one that brought the keys). Unset: now, which a timer recomputed at
    // every wake would never reach.
    TimePoint anti_deadlock_from{};
  };

  Space& operator[](int i) { return spaces_[i]; }
  const Space& operator[](int i) const { return spaces_[i]; }
  RttStats& Rtt() { return rtt_; }
  const RttStats& Rtt() const { return rtt_; }
  ByteCount InFlight() const { return in_flight_; }
  int PtoCount() const { return pto_count_; }
  void OnProbeTimeout() { pto_count_++; }

  // Records a packet once it is built. Packets that carry nothing to
  // resend or count are not remembered.
  void OnPacketSent(int space, uint64_t pn, SentPacket sp) {
    if (sp.in_flight) in_flight_ += sp.size;
    if (!sp.ack_eliciting && !sp.in_flight) return;
    spaces_[space].sent.emplace(pn, std::move(sp));
  }
  // Padding added to a packet after it was recorded counts with it.
  void Enlarge(int space, uint64_t pn, size_t add);

  // Takes the packets an ACK frame covers off the record: each goes to
  // acked(pn, SentPacket&) with its bytes already out of flight, and those
  // in flight into AckedScratch(). The RTT sample is the caller's to take
  // (UpdateRtt), since the ack delay is read by its rules. Packets declared
  // lost that it covers go to SpuriousScratch(), and the space's packet
  // threshold rises past the reordering that fooled it.
  template <class Sink>
  AckOutcome OnAck(int space, const Frame& f, Sink&& acked);
  // The ack delay is capped at the peer's max_ack_delay once the handshake
  // is confirmed.
  void UpdateRtt(Duration latest, Duration ack_delay, bool confirmed);

  // Packet and time thresholds (RFC 9002 6.1) in one space: each lost
  // packet goes to sink(pn, SentPacket&) after its bytes left the flight;
  // those that count for congestion (in flight, not path MTU probes) are
  // appended to lost. Sets the space's loss timer for the rest.
  template <class Sink>
  void DetectLost(int space, TimePoint now, std::vector<LostPacket>& lost, Sink&& sink);

  Duration Pto(int space) const;
  // The earliest loss timer, else the probe timeout with backoff; space is
  // set to its space, -1 when nothing is armed. now() is read only when the
  // client's anti-deadlock probe has no send time to start from.
  template <class Now>
  TimePoint LossDeadline(int& space, const Arming& a, Now&& now) const;

  // Every packet of a space leaves the record, each to sink (a refused
  // 0-RTT flight is requeued this way).
  template <class Sink>
  void Forget(int space, Sink&& sink);
  // A space whose keys are gone (or a Retry's restart): its record, its
  // loss timer and the probe backoff go.
  void Discard(int space);
  // A closed connection keeps no record.
  void Release();

  // Frame lists of sent packets are reused once the packet is acknowledged
  // or lost: a packet sent allocates none.
  std::vector<Retx> TakeFrames();
  void RecycleFrames(std::vector<Retx>&& v);
  std::vector<AckedPacket>& AckedScratch() { return acked_scratch_; }
  std::vector<LostPacket>& LostScratch() { return lost_scratch_; }
  const std::vector<PacketNumber>& SpuriousScratch() const { return spurious_scratch_; }

 private:
  Space spaces_[3];
  RttStats rtt_;
  int pto_count_ = 0;
  ByteCount in_flight_ = 0;
  std::vector<std::vector<Retx>> spare_frames_;
  // Scratch kept across ACKs: no allocation per ACK once warm.
  std::vector<AckedPacket> acked_scratch_;
  std::vector<LostPacket> lost_scratch_;
  std::vector<PacketNumber> spurious_scratch_;
};

template <class Sink>
Recovery::AckOutcome Recovery::OnAck(int space, const Frame& f, Sink&& acked_sink) {
  Space& s = spaces_[space];
  AckOutcome out;
  out.raises = static_cast<int64_t>(f.largest) > s.largest_acked;
  std::vector<AckedPacket>& acked = acked_scratch_;
  acked.clear();
  bool largest_new = false, eliciting = false;
  AckRanges(f, [&](uint64_t lo, uint64_t hi) {
    for (auto it = s.sent.lower_bound(lo); it != s.sent.end() && it->first <= hi;) {
      SentPacket& p = it->second;
      if (it->first == f.largest) {
        largest_new = true;
        out.largest_sent = p.time;
      }
      eliciting |= p.ack_eliciting;
      out.newly_marked += p.ecn;
      if (p.in_flight) {
        in_flight_ -= p.size;
        acked.push_back({static_cast<PacketNumber>(it->first), p.size, TimePoint{}});
      }
      acked_sink(it->first, p);
      RecycleFrames(std::move(p.frames));
      it = s.sent.erase(it);
    }
  });
  spurious_scratch_.clear();
  if (s.declared_n > 0) {
    AckRanges(f, [&](uint64_t lo, uint64_t hi) {
      for (size_t k = 0; k < s.declared_n; ++k) {
        Space::Declared& d = s.declared[(s.declared_at + s.declared.size() - 1 - k) % s.declared.size()];
        if (d.pn < lo || d.pn > hi || d.largest == 0) continue;
        spurious_scratch_.push_back(static_cast<PacketNumber>(d.pn));
        s.packet_threshold = std::min(std::max(s.packet_threshold, d.largest - d.pn + 1), kMaxPacketThreshold);
        d.largest = 0;  // told once
      }
    });
  }
  s.largest_acked = std::max<int64_t>(s.largest_acked, static_cast<int64_t>(f.largest));
  out.rtt_sample = largest_new && eliciting;
  if (!acked.empty()) pto_count_ = 0;
  return out;
}

template <class Sink>
void Recovery::DetectLost(int space, TimePoint now, std::vector<LostPacket>& lost, Sink&& sink) {
  Space& s = spaces_[space];
  s.loss_time = {};
  if (s.largest_acked < 0) return;
  Duration srtt = rtt_.has_sample() ? rtt_.smoothed_rtt : kInitialRtt;
  Duration delay = std::max<Duration>(std::max(srtt, rtt_.latest_rtt) * 9 / 8, kGranularity);
  TimePoint lost_before = now - delay;
  uint64_t largest = static_cast<uint64_t>(s.largest_acked);
  for (auto it = s.sent.begin(); it != s.sent.end() && it->first <= largest;) {
    SentPacket& p = it->second;
    if (p.time <= lost_before || largest >= it->first + s.packet_threshold) {
      if (p.in_flight) {
        in_flight_ -= p.size;
        if (!p.mtu_probe) {
          lost.push_back({static_cast<PacketNumber>(it->first), p.size});
          s.declared[s.declared_at] = {it->first, largest};
          s.declared_at = (s.declared_at + 1) % s.declared.size();
          s.declared_n = std::min(s.declared_n + 1, s.declared.size());
        }
      }
      sink(it->first, p);
      RecycleFrames(std::move(p.frames));
      it = s.sent.erase(it);
    } else {
      TimePoint t = p.time + delay;
      if (s.loss_time == TimePoint{} || t < s.loss_time) s.loss_time = t;
      ++it;
    }
  }
}

template <class Now>
TimePoint Recovery::LossDeadline(int& space, const Arming& a, Now&& now) const {
  TimePoint best = TimePoint::max();
  space = -1;
  for (int i = 0; i < 3; ++i) {
    const Space& s = spaces_[i];
    if (!a.live[i] || s.loss_time == TimePoint{}) continue;
    if (s.loss_time < best) {
      best = s.loss_time;
      space = i;
    }
  }
  if (space >= 0) return best;
  if (a.blocked) return TimePoint::max();
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    const Space& s = spaces_[i];
    if (!a.armable[i]) continue;
    bool eliciting = std::any_of(s.sent.begin(), s.sent.end(), [](const auto& kv) { return kv.second.ack_eliciting; });
    if (!eliciting) continue;
    any = true;
    TimePoint t = s.last_ack_eliciting + Pto(i) * (1 << std::min(pto_count_, 16));
    if (t < best) {
      best = t;
      space = i;
    }
  }
  if (!any && a.anti_deadlock >= 0) {
    space = a.anti_deadlock;
    TimePoint from = spaces_[space].last_ack_eliciting != TimePoint{} ? spaces_[space].last_ack_eliciting
                     : a.anti_deadlock_from != TimePoint{}                ? a.anti_deadlock_from
                                                                          : now();
    best = from + Pto(space) * (1 << std::min(pto_count_, 16));
  }
  return best;
}

template <class Sink>
void Recovery::Forget(int space, Sink&& sink) {
  Space& s = spaces_[space];
  for (auto& [pn, p] : s.sent) {
    if (p.in_flight) in_flight_ -= p.size;
    sink(pn, p);
  }
  s.sent.clear();
}

}  // namespace nimbra::quic::detail
