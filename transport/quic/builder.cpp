/*
 * Add only records where a caller's plaintext lies, and nothing is encrypted until Seal, so PadTo
 * can still lengthen the last packet before then.
 */
#include "transport/quic/builder.h"

#include <cstring>

#include "transport/quic/packet.h"

namespace nimbra::quic::detail {

bool DatagramBuilder::Add(const Packet& p) {
  size_t end = p.payload_end + kTagLen;
  // Starting exactly at used_ keeps packets back to back, without gap or overlap.
  if (count_ == kMaxPackets || p.start != used_ || end > budget_.bytes) return false;
  packets_[count_++] = p;
  used_ = end;
  return true;
}

size_t DatagramBuilder::PadTo(size_t size) {
  if (!count_ || size <= used_ || size > budget_.bytes) return 0;
  size_t add = size - used_;
  Packet& last = packets_[count_ - 1];
  // The zeros begin in the room kept for the tag, which moves up by add: 1,000 used, padded to
  // 1,200, zeros 200 bytes.
  std::memset(out_ + last.payload_end, 0, add);
  last.payload += add;
  last.payload_end += add;
  used_ += add;
  return add;
}

size_t DatagramBuilder::Seal() {
  for (int k = 0; k < count_; ++k) {
    Packet& b = packets_[k];
    uint8_t* start = out_ + b.start;
    size_t pn_rel = b.pn_offset - b.start;
    // The length goes in before sealing, which authenticates the header, and so counts any
    // padding.
    if (b.long_header) FinishLongHeader(start, pn_rel, b.pn_len, b.payload + kTagLen);
    size_t hdr = pn_rel + b.pn_len;
    b.keys->packet.Seal(b.pn, ByteView(start, hdr), start + hdr, b.payload);
    // Comes last because the protection mask is sampled from the ciphertext.
    ProtectHeader(b.keys->header, start, hdr + b.payload + kTagLen, pn_rel, b.pn_len);
  }
  return used_;
}

}  // namespace nimbra::quic::detail
