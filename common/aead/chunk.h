// The AEAD chunk stream that Shadowsocks (classic and 2022), VMess and Snell
// share: a byte stream cut into chunks, each a length header followed by
// the sealed payload (and optional padding), with the cipher, the nonce
// sequence and the length form as parameters.
//
//   Sealer        one direction's AEAD and nonce sequence (SealNext/OpenNext
//                 use the current nonce, then advance it)
//   LengthCodec   how the length header travels: SealedLength (Shadowsocks,
//                 Snell: 2 bytes sealed with the chunk's own AEAD and nonce)
//                 or PlainLength (2 bytes in the clear, the size of the sealed
//                 payload; a base for masked forms). Other forms subclass it.
//   ChunkReader   reads chunks from a net::Conn through a read-ahead buffer
//                 (several chunks per system call), opens payloads straight
//                 into the caller's buffer when it is large enough, and also
//                 reads raw bytes and single sealed blocks (salts, headers)
//   ChunkWriter   seals chunks into one pooled buffer and writes them in as
//                 few writes as fit 64 KiB, with any prefix (a salt, a
//                 handshake) in the same write
//
// Neither side closes the stream. A failed open ends the reader for good
// (every later call repeats the error); lengths are checked against the
// codec's bound before any byte of the payload is read. Buffers are taken
// from the pool per call and given back when nothing is held, so an idle
// stream holds none. One task reads and one task writes at a time.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/aead/aead.h"
#include "common/net/conn.h"
#include "common/pool/pool.h"

namespace nimbra::aead {

inline const ErrorKind ErrZeroChunk{"zero chunk"};
inline const ErrorKind ErrChunkTooLarge{"chunk length out of range"};

// The nonce of one direction.
class NonceSequence {
 public:
  enum class Form {
    // The whole nonce is a little-endian counter from all zeros
    // (Shadowsocks, Snell).
    kLittleEndian,
    // A big-endian 16-bit counter in the first two bytes, the rest fixed
    // from the initial bytes (VMess).
    kBigEndian16,
  };
  explicit NonceSequence(size_t size = 12, Form form = Form::kLittleEndian, Bytes initial = {});
  Bytes Current() const { return {bytes_.data(), size_}; }
  void Advance();

 private:
  std::array<std::byte, 32> bytes_{};
  size_t size_;
  Form form_;
};

class Sealer {
 public:
  Sealer() = default;
  Sealer(AeadPtr aead, NonceSequence nonce) : aead_(std::move(aead)), nonce_(nonce) {}
  explicit Sealer(AeadPtr aead);  // little-endian nonce of the AEAD's size

  bool Valid() const { return aead_ != nullptr; }
  size_t Overhead() const { return aead_->Overhead(); }
  Aead& aead() { return *aead_; }
  // Seals in into out (in.size() + Overhead()), then advances the nonce.
  Result<> SealNext(Bytes in, std::byte* out, Bytes ad = {});
  // Opens in into out (in.size() - Overhead()); the nonce advances whether
  // or not the open succeeds.
  Result<> OpenNext(Bytes in, std::byte* out, Bytes ad = {});

 private:
  AeadPtr aead_;
  NonceSequence nonce_;
};

// The size of one chunk on the wire, as the length header gives it.
struct ChunkSize {
  size_t sealed = 0;   // sealed payload bytes (payload + tag)
  size_t padding = 0;  // bytes after the sealed payload, dropped
};

class LengthCodec {
 public:
  virtual ~LengthCodec() = default;
  virtual size_t HeaderSize(const Sealer& s) const = 0;
  // Largest payload (plaintext) of one chunk the writer sends.
  virtual size_t MaxPayload(const Sealer& s) const = 0;
  // Largest sealed payload plus padding a reader accepts from a peer.
  virtual size_t MaxBody(const Sealer& s) const = 0;
  // Padding of the next chunk written (drawn before Encode).
  virtual size_t NextPadding() { return 0; }
  virtual Result<> Encode(std::byte* header, const ChunkSize& size, Sealer& s) = 0;
  // The header is readable and writable (sealed forms open it in place).
  // A codec may fail with ErrZeroChunk or ErrEOF for its own signals.
  virtual Result<ChunkSize> Decode(std::byte* header, Sealer& s) = 0;
};

// Shadowsocks and Snell: the payload length sealed on its own (2 + tag
// bytes, its own nonce step). The reader masks the value with `mask`
// (0x3FFF for the classic form, 0xFFFF for 2022); a length of 0 is
// ErrZeroChunk.
class SealedLength : public LengthCodec {
 public:
  explicit SealedLength(size_t max_payload = 0x3FFF, uint16_t mask = 0x3FFF) : max_(max_payload), mask_(mask) {}
  size_t HeaderSize(const Sealer& s) const override { return 2 + s.Overhead(); }
  size_t MaxPayload(const Sealer&) const override { return max_; }
  size_t MaxBody(const Sealer& s) const override { return size_t(mask_) + s.Overhead(); }
  Result<> Encode(std::byte* header, const ChunkSize& size, Sealer& s) override;
  Result<ChunkSize> Decode(std::byte* header, Sealer& s) override;

 private:
  size_t max_;
  uint16_t mask_;
};

// Two bytes in the clear holding the sealed size plus padding (big-endian).
// Mask() is XORed onto the value; override it (and NextPadding) for masked
// forms. A sealed size equal to the tag alone means end of stream (ErrEOF).
class PlainLength : public LengthCodec {
 public:
  explicit PlainLength(size_t max_payload = 16384) : max_(max_payload) {}
  size_t HeaderSize(const Sealer&) const override { return 2; }
  size_t MaxPayload(const Sealer&) const override { return max_; }
  size_t MaxBody(const Sealer&) const override { return 0xFFFF; }
  Result<> Encode(std::byte* header, const ChunkSize& size, Sealer& s) override;
  Result<ChunkSize> Decode(std::byte* header, Sealer& s) override;

 protected:
  virtual uint16_t Mask() { return 0; }
  // The padding a reader expects for the chunk being decoded.
  virtual size_t ReadPadding() { return 0; }

 private:
  size_t max_;
};

class ChunkReader {
 public:
  ChunkReader() = default;
  // Starts chunk reading (after any raw reads); the reader owns both.
  void Keys(Sealer s, std::unique_ptr<LengthCodec> codec);
  bool Keyed() const { return s_.Valid(); }
  Sealer& sealer() { return s_; }
  // Each Read returns the payload of at most one chunk (chunks that carry
  // datagrams keep their boundaries).
  void SetChunkPerRead(bool on) { chunk_per_read_ = on; }

  // Exactly out.size() raw bytes (a salt, a clear header).
  Task<Result<>> ReadRaw(net::Conn& in, net::MutableBytes out);
  // One sealed block of exactly out.size() plaintext bytes.
  Task<Result<>> ReadBlock(net::Conn& in, net::MutableBytes out);
  // Payload bytes: at least one, or an error (ErrEOF at a clean end).
  Task<Result<size_t>> Read(net::Conn& in, net::MutableBytes buf);
  // Decrypted payload and raw bytes not yet consumed? (for ReadCached)
  bool Holding() const { return !in_.Empty(); }
  // Would Read return without reading (held bytes, or an error to report)?
  bool Ready() const { return !in_.Empty() || fail_ || deferred_; }
  // Hands over the decrypted payload held (nullopt when none).
  std::optional<pool::Buffer> TakePlain();

 private:
  // Ensures n raw bytes sit in in_ (reading from `in`), compacting or
  // growing the buffer as needed.
  Task<Result<>> Fill(net::Conn& in, size_t n);
  void ReleaseIfEmpty();

  Sealer s_;
  std::unique_ptr<LengthCodec> codec_;
  pool::Buffer in_;              // [Start, Start+plain_) plaintext, then raw bytes
  size_t plain_ = 0;
  size_t skip_ = 0;                   // tag and padding behind the held plaintext
  std::optional<ChunkSize> pending_;  // the header of the next chunk, opened
  std::optional<Error> fail_;         // sticky
  std::optional<Error> deferred_;     // reported once, at the next call
  bool chunk_per_read_ = false;
};

class ChunkWriter {
 public:
  ChunkWriter() = default;
  void Keys(Sealer s, std::unique_ptr<LengthCodec> codec);
  bool Keyed() const { return s_.Valid(); }
  Sealer& sealer() { return s_; }

  // Bytes that go out in front of the next chunks, in the same write.
  void Prefix(Bytes raw);
  // A sealed block (plain.size() + tag bytes) in front of the next chunks.
  Result<> PrefixBlock(Bytes plain);
  // Seals data into chunks and writes them with any prefix. Returns
  // data.size() (never more); an empty data sends nothing but the prefix.
  Task<Result<size_t>> Write(net::Conn& out, Bytes data);
  // A chunk of payload length 0 (the Shadowsocks zero chunk: with
  // `with_tag` the sealed empty payload follows its header).
  Task<Result<>> WriteZero(net::Conn& out, bool with_tag);
  // Writes a pending prefix alone.
  Task<Result<>> Flush(net::Conn& out);
  bool HasPrefix() const { return !out_.Empty(); }

 private:
  Result<> SealChunk(Bytes payload);
  pool::Buffer& Out();

  Sealer s_;
  std::unique_ptr<LengthCodec> codec_;
  pool::Buffer out_;
};

}  // namespace nimbra::aead
