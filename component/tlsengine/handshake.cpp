#include "component/tlsengine/handshake.h"

namespace nimbra::tlsengine {

Result<> MessageBuffer::Add(ByteView data) {
  if (buf_.size() + data.size() > kMaxHandshakeMessage + 4 + kMaxRecordPayload)
    return Failf("tls: handshake message too large");
  buf_.insert(buf_.end(), data.begin(), data.end());
  return Ok();
}

Result<Bytes> MessageBuffer::Next() {
  if (buf_.size() < 4) return Bytes{};
  size_t n = static_cast<size_t>(buf_[1]) << 16 | static_cast<size_t>(buf_[2]) << 8 | buf_[3];
  if (n > kMaxHandshakeMessage) return Failf("tls: handshake message of length {} bytes exceeds maximum", n);
  if (buf_.size() < 4 + n) return Bytes{};
  Bytes m(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(4 + n));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(4 + n));
  return m;
}

void KeySchedule13::Init(Hash h, ByteView psk) {
  hash = h;
  Bytes zero(HashLen(h), 0);
  early = HkdfExtract(h, zero, psk.empty() ? ByteView(zero) : psk);
}

Bytes KeySchedule13::DeriveSecret(ByteView secret, std::string_view label, ByteView transcript_hash) const {
  return ExpandLabel(hash, secret, label, transcript_hash, HashLen(hash));
}

void KeySchedule13::SetShared(ByteView shared) {
  Bytes derived = DeriveSecret(early, "derived", EmptyHash());
  handshake = HkdfExtract(hash, derived, shared);
  Bytes derived2 = DeriveSecret(handshake, "derived", EmptyHash());
  Bytes zero(HashLen(hash), 0);
  master = HkdfExtract(hash, derived2, zero);
}

Bytes KeySchedule13::FinishedKey(ByteView traffic_secret) const {
  return ExpandLabel(hash, traffic_secret, "finished", {}, HashLen(hash));
}

Bytes KeySchedule13::NextTrafficSecret(ByteView secret) const {
  return ExpandLabel(hash, secret, "traffic upd", {}, HashLen(hash));
}

std::string AlertText(uint8_t a) {
  switch (a) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return fmt::format("alert({})", a);
  }
}

}  // namespace nimbra::tlsengine
