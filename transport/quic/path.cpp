#include "transport/quic/path.h"

#include <algorithm>

#include "transport/quic/io.h"

namespace nimbra::quic::detail {

bool PathValidation::Limit(size_t& limit) {
  if (validated_) return true;
  uint64_t allowance = 3 * received_;
  if (sent_ + 64 > allowance) {
    // A lost challenge must not leave both ends waiting: one small probe
    // per probe timeout goes out regardless.
    if (!probe_) return false;
    probe_ = false;
    limit = std::min<size_t>(limit, 64);
  } else {
    limit = std::min<size_t>(limit, allowance - sent_);
  }
  return true;
}

size_t MtuSearch::NextProbe(size_t ceiling, size_t current) {
  if (hi_ == 0) {
    hi_ = ceiling;
    lo_ = current;
  }
  if (hi_ < lo_ + kStep) {
    done_ = true;
    return 0;
  }
  // The top of the range first (most paths carry it), then halves; a size
  // that was lost is tried again before it counts as refused.
  return tries_ > 0 ? probe_size_ : probe_size_ == 0 ? hi_ : (lo_ + hi_ + 1) / 2;
}

size_t MtuSearch::OnProbe(size_t size, bool acked) {
  if (!probe_pn_ || size != probe_size_) return 0;  // one from before a fallback
  probe_pn_.reset();
  size_t proven = 0;
  if (acked) {
    lo_ = std::max(lo_, size);
    tries_ = 0;
    proven = size;
  } else if (++tries_ >= kTries) {
    hi_ = size - 1;
    tries_ = 0;
  }
  if (hi_ < lo_ + kStep) done_ = true;
  return proven;
}

bool MtuSearch::BlackHole(size_t current, size_t failed) {
  if (current <= kBase || failed <= kBase) return false;
  fallbacks_++;
  lo_ = kBase;
  hi_ = failed - 1;
  tries_ = 0;
  probe_pn_.reset();
  done_ = !enabled_ || hi_ < lo_ + kStep;
  return true;
}

uint8_t EcnValidator::Mark() const {
  return state_ == Ecn::kTesting || state_ == Ecn::kCapable ? kEct0 : kNotEct;
}

bool EcnValidator::OnAck(int space, const uint64_t* counts, uint64_t newly_marked) {
  if (state_ == Ecn::kOff || state_ == Ecn::kFailed) return false;
  Counts& s = spaces_[space];
  if (!counts) {
    // Marked packets acknowledged without counts: the marks were lost on
    // the way or the peer does not read them.
    if (newly_marked) state_ = Ecn::kFailed;
    return false;
  }
  for (int i = 0; i < 3; ++i)
    if (counts[i] < s.peer[i]) {
      state_ = Ecn::kFailed;
      return false;
    }
  uint64_t ect0 = counts[0] - s.peer[0], ect1 = counts[1] - s.peer[1], ce = counts[2] - s.peer[2];
  std::copy(counts, counts + 3, s.peer);
  // We never send ECT(1); fewer ECT(0) and CE than marked packets newly
  // acknowledged means a device rewrote them; more than we ever marked is
  // a peer that miscounts.
  if (ect1 || ect0 + ce < newly_marked || counts[0] + counts[2] > s.marked) {
    state_ = Ecn::kFailed;
    return false;
  }
  if (newly_marked && state_ != Ecn::kCapable) state_ = Ecn::kCapable;
  if (!ce) return false;
  ce_events_++;
  return true;
}

void EcnValidator::NewPath() {
  if (state_ == Ecn::kOff) return;
  state_ = Ecn::kTesting;
  testing_sent_ = testing_recorded_ = testing_lost_ = 0;
}

}  // namespace nimbra::quic::detail
