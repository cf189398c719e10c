/*
 * Holds what the handshake machines share, together with the TLS 1.3 key derivation and
 * certificate helpers. Provide buffers received bytes per level and gives each complete message to
 * Handle, while Send, Keys and CipherChange append to one action queue that the carrier drains
 * with TakeActions. The order of that queue matters, because a key action applies to what follows
 * it. In the key schedule, Init must run before SetShared, which chains the handshake and master
 * secrets from the early one.
 */
#include "component/tlsengine/handshake.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace nimbra::tlsengine {

Result<> MessageBuffer::Add(ByteView data) {
  // The cap leaves room for one largest message with its 4-byte header plus one record's payload
  // that may already belong to the next message. It is checked before the insert, so refused data
  // leaves the buffer unchanged.
  if (buf_.size() + data.size() > kMaxHandshakeMessage + 4 + kMaxRecordPayload)
    return Failf("tls: handshake message too large");
  buf_.insert(buf_.end(), data.begin(), data.end());
  return Ok();
}

Result<Bytes> MessageBuffer::Next() {
  if (buf_.size() < 4) return Bytes{};
  // Byte 0 is the message type and the next three are a big-endian body length: 00 01 02 gives
  // 258, so the whole message takes 262 bytes. An oversized length is refused from the header
  // alone, without waiting for the body.
  size_t n = static_cast<size_t>(buf_[1]) << 16 | static_cast<size_t>(buf_[2]) << 8 | buf_[3];
  if (n > kMaxHandshakeMessage) return Failf("tls: handshake message of length {} bytes exceeds maximum", n);
  // An empty result means more bytes are needed. It can't be mistaken for a message, since a
  // complete one has at least its 4 header bytes.
  if (buf_.size() < 4 + n) return Bytes{};
  Bytes m(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(4 + n));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(4 + n));
  return m;
}

Result<> MachineBase::Fail(uint8_t alert, Error e) {
  alert_ = alert;
  return std::unexpected(std::move(e));
}

// The transcript takes every message passed here, merged or not. Bytes join the last action only
// if that is a send at the same level; a key change or CCS queued in between starts a new action,
// so the bytes stay on the right side of it.
void MachineBase::Send(Level l, ByteView m) {
  transcript_.Add(m);
  if (!actions_.empty() && actions_.back().kind == Action::Kind::kSend && actions_.back().level == l) {
    actions_.back().data.insert(actions_.back().data.end(), m.begin(), m.end());
    return;
  }
  Action a;
  a.kind = Action::Kind::kSend;
  a.level = l;
  a.data.assign(m.begin(), m.end());
  actions_.push_back(std::move(a));
}

void MachineBase::CipherChange() {
  Action a;
  a.kind = Action::Kind::kChangeCipherSpec;
  actions_.push_back(std::move(a));
}

void MachineBase::Keys(Action::Kind k, Level l, TrafficKeys keys) {
  Action a;
  a.kind = k;
  a.level = l;
  a.keys = std::move(keys);
  actions_.push_back(std::move(a));
}

Result<> MachineBase::Provide(Level level, ByteView data) {
  // A key change must not split a message (RFC 8446 section 5.1).
  if (level != last_level_ && !buffers_[static_cast<int>(last_level_)].Empty())
    return Fail(kUnexpectedMessage, Error::New("tls: handshake message split across a key change"));
  last_level_ = level;
  auto& buf = buffers_[static_cast<int>(level)];
  if (auto r = buf.Add(data); !r) return Fail(kDecodeError, r.error());
  // One call may bring several messages or only part of one. The loop handles the complete ones in
  // order and leaves a partial tail buffered for the next call.
  for (;;) {
    auto m = buf.Next();
    if (!m) return Fail(kDecodeError, m.error());
    if (m->empty()) return Ok();
    NIMBRA_TRY_VOID(Handle(level, *m));
  }
}

void KeySchedule13::Init(Hash h, ByteView psk) {
  hash = h;
  Bytes zero(HashLen(h), 0);
  // Without a PSK the input is a hash-length run of zeros, 32 bytes for SHA-256, the same as the
  // salt.
  early = HkdfExtract(h, zero, psk.empty() ? ByteView(zero) : psk);
}

Bytes KeySchedule13::DeriveSecret(ByteView secret, std::string_view label, ByteView transcript_hash) const {
  return ExpandLabel(hash, secret, label, transcript_hash, HashLen(hash));
}

void KeySchedule13::SetShared(ByteView shared) {
  // A "derived" secret over the empty transcript hash separates the stages: each extract is salted
  // with it and not with the previous secret itself.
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

Result<Bytes> Exporter::Export(std::string_view label, ByteView context, size_t length) const {
  if (!Ready()) return Failf("tls: keying material is exported only after the handshake");
  // "tls13 " and the label share one length byte; HKDF gives 255 blocks.
  if (label.size() > 255 - 6) return Failf("tls: exporter label of {} bytes is too long", label.size());
  // HKDF's block limit is 255 * 32 = 8160 bytes with SHA-256; 0xffff is the most the label's
  // two-byte length field can carry.
  if (length > 255 * HashLen(hash) || length > 0xffff) return Failf("tls: {} bytes of keying material are too many", length);
  // The first step binds the label, the second the hashed context. An empty context is hashed like
  // any other, so it can't be told from an absent one.
  Bytes derived = ExpandLabel(hash, secret, label, Digest(hash, {}), HashLen(hash));
  return ExpandLabel(hash, derived, "exporter", Digest(hash, context), length);
}

Bytes SignedContent13(std::string_view context, ByteView hash) {
  Bytes out;
  out.reserve(64 + context.size() + 1 + hash.size());
  // With the server context (33 characters) and a SHA-256 hash the result is 64 + 33 + 1 + 32 =
  // 130 bytes.
  out.assign(64, 0x20);
  out.insert(out.end(), context.begin(), context.end());
  out.push_back(0);
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

std::shared_ptr<EVP_PKEY> CertificateKey(const Bytes& der) {
  // d2i_X509 advances the pointer it is given, hence the local copy.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return nullptr;
  // The key comes with its own reference, so the certificate can be freed first; the shared_ptr
  // releases that reference later.
  EVP_PKEY* k = X509_get_pubkey(x);
  X509_free(x);
  if (!k) return nullptr;
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

bool ConstantEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t d = 0;
  // Differences are gathered over the full length, so there is no early exit at the first
  // mismatch. Only unequal lengths return early.
  for (size_t i = 0; i < a.size(); i++) d |= a[i] ^ b[i];
  return d == 0;
}

Result<> MachineBase::OnKeyUpdate(ByteView body, const KeySchedule13& ks, const Suite& suite, Bytes& read_secret,
                                  Bytes& write_secret) {
  Reader r(body);
  uint8_t req = r.U8();
  if (!r.Done() || req > 1) return Fail(kDecodeError, Error::New("tls: malformed KeyUpdate"));
  read_secret = ks.NextTrafficSecret(read_secret);
  Keys(Action::Kind::kReadKeys, Level::kApplication, TrafficKeys::FromSecret(suite, read_secret));
  if (req == 1) {
    uint8_t no = 0;
    Action a;
    a.kind = Action::Kind::kSend;
    a.level = Level::kApplication;
    a.data = HandshakeMessage(msg::kKeyUpdate, ByteView(&no, 1));
    // Queued directly because Send would add the message to the transcript. It goes out before the
    // new write keys, so the peer can still read it under the old ones, and its request byte is 0
    // so that the answer doesn't call for another.
    actions_.push_back(std::move(a));
    write_secret = ks.NextTrafficSecret(write_secret);
    Keys(Action::Kind::kWriteKeys, Level::kApplication, TrafficKeys::FromSecret(suite, write_secret));
  }
  return Ok();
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
    case 121: return "encrypted client hello required";
    // Codes without a wording keep their number, so 113 gives "alert(113)".
    default: return fmt::format("alert({})", a);
  }
}

}  // namespace nimbra::tlsengine
