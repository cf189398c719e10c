/*
 * Seals and opens TLS records in place, and frames unprotected ones. A RecordCipher is made from
 * the TrafficKeys of one direction and counts records in seq_, which feeds the nonce and, for TLS
 * 1.2, the authenticated data. Both ends must therefore handle records in the same order. For
 * incoming bytes, RecordLength finds where a record ends, and Open then takes that whole record.
 */
#include "component/tlsengine/record.h"

#include <cstring>

namespace nimbra::tlsengine {

TrafficKeys TrafficKeys::FromSecret(const Suite& s, Bytes secret) {
  TrafficKeys k;
  k.suite = s;
  k.key = ExpandLabel(s.hash, secret, "key", {}, s.KeyLen());
  k.iv = ExpandLabel(s.hash, secret, "iv", {}, 12);
  // Moved last, since both expansions above still read the secret.
  k.secret = std::move(secret);
  k.tls13 = true;
  return k;
}

// The count starts at zero, so sealing through a second cipher made from the same keys would
// repeat nonces.
Result<RecordCipher> RecordCipher::New(const TrafficKeys& k) {
  RecordCipher c;
  NIMBRA_TRY(c.aead_, Aead::New(k.suite.cipher, k.key));
  c.tls13_ = k.tls13;
  // TLS 1.2 suites other than ChaCha20-Poly1305 carry 8 nonce bytes in each record and keep a
  // 4-byte salt as iv.
  c.explicit_nonce_ = !k.tls13 && k.suite.cipher != Cipher::kChaCha20Poly1305;
  size_t need = c.explicit_nonce_ ? 4 : 12;
  if (k.iv.size() != need) return Failf("tls: bad iv length");
  std::memcpy(c.iv_, k.iv.data(), need);
  return c;
}

// With an explicit nonce, the sequence fills the 8 bytes after the salt. Otherwise it is XORed,
// big-endian, into the last 8 bytes of the iv: sequence 258 changes byte 10 by 1 and byte 11 by 2.
void RecordCipher::Nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  if (explicit_nonce_) {
    for (int i = 0; i < 8; i++) out[4 + i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    return;
  }
  for (int i = 0; i < 8; i++) out[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

size_t RecordCipher::Seal(uint8_t type, uint8_t* rec, size_t n, size_t pad) {
  uint8_t nonce[12];
  Nonce(nonce);
  uint8_t* body = rec + Prefix();
  size_t inner = n;
  uint8_t aad[13];
  size_t aad_len;
  size_t total;
  if (tls13_) {
    // The real type travels encrypted behind the plaintext, while the header shows application
    // data.
    body[inner++] = type;
    if (pad) std::memset(body + inner, 0, pad);
    inner += pad;
    total = inner + Aead::kTagLen;
    rec[0] = kApplicationData;
    rec[1] = 3;
    rec[2] = 3;
    aad_len = 5;
  } else {
    total = (explicit_nonce_ ? 8 : 0) + n + Aead::kTagLen;
    // Sent in the clear so that the receiver can rebuild the nonce.
    if (explicit_nonce_) std::memcpy(rec + kHeaderLen, nonce + 4, 8);
    rec[0] = type;
    rec[1] = 3;
    rec[2] = 3;
    for (int i = 0; i < 8; i++) aad[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    // TLS 1.2 authenticates the plaintext length, not the longer one in the header.
    aad[11] = static_cast<uint8_t>(n >> 8);
    aad[12] = static_cast<uint8_t>(n);
    aad_len = 13;
  }
  rec[3] = static_cast<uint8_t>(total >> 8);
  rec[4] = static_cast<uint8_t>(total);
  // Must follow the length bytes, because TLS 1.3 authenticates the finished header.
  if (tls13_) std::memcpy(aad, rec, 5);
  // Sealing with a context set up once cannot fail.
  (void)aead_.Seal(nonce, ByteView(aad, aad_len), body, inner, body + inner);
  seq_++;
  return kHeaderLen + total;
}

// len includes the header and must be at least that long. The returned data points into rec, so it
// lives no longer than that buffer.
Result<RecordCipher::Opened> RecordCipher::Open(uint8_t* rec, size_t len) {
  static const ErrorKind kBadRecordMac{"tls: bad record MAC"};
  size_t payload = len - kHeaderLen;
  size_t min = Aead::kTagLen + (explicit_nonce_ ? 8 : 0) + (tls13_ ? 1 : 0);
  if (payload < min) return Fail(kBadRecordMac);
  if (tls13_ && payload > kMaxPlaintext + 256) return Failf("tls: oversized record received");
  uint8_t nonce[12];
  Nonce(nonce);
  uint8_t* body = rec + kHeaderLen;
  size_t clen = payload - Aead::kTagLen;
  uint8_t aad[13];
  size_t aad_len = 5;
  if (tls13_) {
    std::memcpy(aad, rec, 5);
  } else {
    if (explicit_nonce_) {
      // The nonce comes from the record here, but seq_ still enters through aad, so a replayed or
      // reordered record fails.
      std::memcpy(nonce + 4, body, 8);
      body += 8;
      clen -= 8;
    }
    for (int i = 0; i < 8; i++) aad[i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    aad[8] = rec[0];
    aad[9] = rec[1];
    aad[10] = rec[2];
    aad[11] = static_cast<uint8_t>(clen >> 8);
    aad[12] = static_cast<uint8_t>(clen);
    aad_len = 13;
  }
  // A failed record leaves seq_ where it was.
  if (!aead_.Open(nonce, ByteView(aad, aad_len), body, clen, body + clen)) return Fail(kBadRecordMac);
  seq_++;
  if (!tls13_) {
    if (clen > kMaxPlaintext) return Failf("tls: oversized record received");
    return Opened{rec[0], body, clen};
  }
  // The inner type is the last non-zero byte.
  size_t n = clen;
  while (n > 0 && body[n - 1] == 0) n--;
  if (n == 0) return Failf("tls: record without content type");
  // Zeros in the content survive because the scan stops at the type: 05 00 16 00 00 gives type
  // 0x16 and content 05 00.
  uint8_t type = body[n - 1];
  n--;
  // The earlier limit left 256 bytes for type, padding and tag; this one bounds the content
  // itself.
  if (n > kMaxPlaintext) return Failf("tls: oversized record received");
  return Opened{type, body, n};
}

// A result of 0 asks for more bytes, while an empty record gives 5. The minor version byte is not
// checked.
Result<size_t> RecordLength(ByteView b) {
  if (b.size() < kHeaderLen) return 0;
  uint8_t t = b[0];
  if (t < kChangeCipherSpec || t > kApplicationData || b[1] != 3)
    return Failf("tls: first record does not look like a TLS handshake");
  size_t n = static_cast<size_t>(b[3]) << 8 | b[4];
  if (n > kMaxRecordPayload) return Failf("tls: oversized record received with length {}", n);
  return kHeaderLen + n;
}

// Splits long payloads: 20000 bytes become records of 16384 and 3616. The loop body runs once even
// for an empty payload, giving a bare header.
void AppendPlainRecord(Bytes& out, uint8_t type, uint16_t version, ByteView payload) {
  size_t off = 0;
  do {
    size_t n = std::min(payload.size() - off, kMaxPlaintext);
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(version >> 8));
    out.push_back(static_cast<uint8_t>(version));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), payload.begin() + static_cast<ptrdiff_t>(off),
               payload.begin() + static_cast<ptrdiff_t>(off + n));
    off += n;
  } while (off < payload.size());
}

}  // namespace nimbra::tlsengine
