// What a connection knows of its path: whether a new peer address answered
// our challenge (RFC 9000 section 8.2, 9), the path MTU search (RFC 8899,
// RFC 9000 section 14.3) and ECN validation (RFC 9000 section 13.4). Each is
// a small state machine of plain members, fed by the connection as packets
// go and their fates come back; none sends anything or reads a clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace nimbra::quic::detail {

// A peer address the connection moved to gets three times what came from
// it until it answers our PATH_CHALLENGE.
class PathValidation {
 public:
  bool Validated() const { return validated_; }
  const std::optional<std::array<uint8_t, 8>>& Challenge() const { return challenge_; }
  // The peer moved: the new path is tested with this challenge.
  void Moved(const std::array<uint8_t, 8>& challenge) {
    received_ = sent_ = 0;
    validated_ = false;
    challenge_ = challenge;
  }
  void OnResponse(const std::array<uint8_t, 8>& data) {
    if (challenge_ && *challenge_ == data) {
      challenge_.reset();
      validated_ = true;
    }
  }
  // A probe timeout while the path is unproven: the challenge to send again
  // first, which may go even at the allowance (see Limit).
  std::optional<std::array<uint8_t, 8>> OnProbeTimeout() {
    if (validated_ || !challenge_) return std::nullopt;
    probe_ = true;
    return challenge_;
  }
  void Received(uint64_t n) { received_ += n; }
  void Sent(uint64_t n) { sent_ += n; }
  // Lowers limit to what the next datagram may cost on this path; false
  // when nothing may go now.
  bool Limit(size_t& limit);
  void Release() { challenge_.reset(); }

 private:
  bool validated_ = true;
  std::optional<std::array<uint8_t, 8>> challenge_;
  bool probe_ = false;  // one small datagram may go past the allowance
  uint64_t received_ = 0, sent_ = 0;
};

// The search for the largest datagram the path carries: one PADDING+PING
// probe at a time between the largest size acknowledged (lo) and the
// largest not yet refused (hi); a size whose probe is lost three times
// closes the range above it. A black hole (a route change) falls back to
// the base size and searches again below the size that failed.
class MtuSearch {
 public:
  static constexpr size_t kBase = 1200, kStep = 16;
  static constexpr int kTries = 3;

  explicit MtuSearch(bool enabled) : enabled_(enabled), done_(!enabled) {}
  bool Done() const { return done_; }
  bool ProbeOut() const { return probe_pn_.has_value(); }
  uint64_t Fallbacks() const { return fallbacks_; }

  // The size of the next probe, 0 when the search ended. ceiling: the
  // largest the path and the peer may take; current: the packet size,
  // both read only when the search starts.
  size_t NextProbe(size_t ceiling, size_t current);
  void ProbeSent(uint64_t pn, size_t size) {
    probe_pn_ = pn;
    probe_size_ = size;
  }
  // A probe's fate: answers the size the connection may now use when an
  // acknowledged probe proved it, else 0.
  size_t OnProbe(size_t size, bool acked);
  // failed: the size that stopped getting through, current: the packet
  // size. Answers whether the connection falls back to kBase.
  bool BlackHole(size_t current, size_t failed);
  void Release() { probe_pn_.reset(); }

 private:
  bool enabled_;
  bool done_;
  std::optional<uint64_t> probe_pn_;
  size_t probe_size_ = 0;
  size_t lo_ = 0, hi_ = 0;  // hi_ 0: not started
  int tries_ = 0;
  uint64_t fallbacks_ = 0;
};

// ECN on the current path: the first packets are marked while the path is
// tested, then marking waits for an acknowledgement whose counts show the
// marks arrived; a path that loses or bleaches them is given up.
enum class Ecn { kOff, kTesting, kUnknown, kCapable, kFailed };

class EcnValidator {
 public:
  static constexpr uint64_t kTestingPackets = 10;

  explicit EcnValidator(bool on) : state_(on ? Ecn::kTesting : Ecn::kOff) {}
  Ecn State() const { return state_; }
  // The codepoint of the next datagram: ECT(0) or not-ECT.
  uint8_t Mark() const;
  uint64_t CeEvents() const { return ce_events_; }

  // A packet of a space left marked.
  void OnMarkedSent(int space) {
    spaces_[space].marked++;
    if (state_ == Ecn::kTesting && ++testing_sent_ >= kTestingPackets) state_ = Ecn::kUnknown;
  }
  // A marked packet went on record (its fate will come back).
  void OnMarkedRecorded() {
    if (Testing()) testing_recorded_++;
  }
  // A marked packet was lost: every one marked while testing lost says the
  // marks may be what a device on the path drops.
  void OnMarkedLost() {
    if (Testing() && ++testing_lost_ >= testing_recorded_ && testing_sent_ >= kTestingPackets) state_ = Ecn::kFailed;
  }
  // The counts of an ACK that raised the largest acknowledged in a space
  // (counts null: a plain ACK) against the marked packets it newly
  // acknowledged. Answers whether the CE count rose, a congestion signal.
  bool OnAck(int space, const uint64_t* counts, uint64_t newly_marked);
  // The peer moved: the new path is tested afresh.
  void NewPath();

 private:
  bool Testing() const { return state_ == Ecn::kTesting || state_ == Ecn::kUnknown; }

  Ecn state_;
  uint64_t testing_sent_ = 0, testing_recorded_ = 0, testing_lost_ = 0;
  uint64_t ce_events_ = 0;
  // Per packet number space: the peer's ECT(0), ECT(1), CE counts of our
  // packets as last validated, and our packets sent marked.
  struct Counts {
    uint64_t peer[3] = {};
    uint64_t marked = 0;
  };
  Counts spaces_[3];
};

}  // namespace nimbra::quic::detail
