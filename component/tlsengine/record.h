// The TLS record layer: framing of records read from a byte stream and the
// protection of one direction's records (TLS 1.3 and TLS 1.2 AEAD). It
// knows nothing of handshakes: keys arrive from the handshake machine.
#pragma once

#include "component/tlsengine/crypto.h"

namespace nimbra::tlsengine {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kMaxPlaintext = 16384;
// The largest record accepted from a peer (TLS 1.2 allows 2048 bytes of
// expansion; TLS 1.3 only 256, checked once the version is known).
inline constexpr size_t kMaxRecordPayload = kMaxPlaintext + 2048;
inline constexpr size_t kMaxRecord = kHeaderLen + kMaxRecordPayload;

// Keys of one direction. TLS 1.3 keys come from a traffic secret; TLS 1.2
// keys straight from the key block.
struct TrafficKeys {
  Suite suite;
  Bytes secret;  // TLS 1.3 traffic secret (empty for TLS 1.2)
  Bytes key;
  Bytes iv;      // 12 bytes, or the 4-byte salt of TLS 1.2 AES-GCM
  bool tls13 = true;
  static TrafficKeys FromSecret(const Suite& s, Bytes secret);
};

class RecordCipher {
 public:
  static Result<RecordCipher> New(const TrafficKeys& k);
  // Room before the plaintext (header and explicit nonce) and after it.
  size_t Prefix() const { return kHeaderLen + (explicit_nonce_ ? 8 : 0); }
  size_t Suffix() const { return (tls13_ ? 1 : 0) + Aead::kTagLen; }
  // rec holds Prefix() free bytes, then n bytes of plaintext, then Suffix()
  // + pad free bytes; seals it in place into one record and answers its
  // length. TLS 1.3 only: pad zero bytes follow the content type (RFC 8446
  // section 5.4), so the record is longer than what it carries.
  size_t Seal(uint8_t type, uint8_t* rec, size_t n, size_t pad = 0);
  struct Opened {
    uint8_t type;
    uint8_t* data;
    size_t len;
  };
  // Opens a whole record (header included) in place.
  Result<Opened> Open(uint8_t* rec, size_t len);
  bool Tls13() const { return tls13_; }
  uint64_t Sequence() const { return seq_; }

 private:
  void Nonce(uint8_t out[12]) const;
  Aead aead_;
  uint8_t iv_[12] = {};
  bool tls13_ = true;
  bool explicit_nonce_ = false;
  uint64_t seq_ = 0;
};

// Reads the header of a record at the front of b: its total length, 0 when
// more bytes are needed, an error when the header is not a record's.
Result<size_t> RecordLength(ByteView b);

// Writes one unprotected record around payload.
void AppendPlainRecord(Bytes& out, uint8_t type, uint16_t version, ByteView payload);

}  // namespace nimbra::tlsengine
