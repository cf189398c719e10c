/*
 * Cuts a byte stream into sealed chunks and puts it together again. The writer splits the data,
 * lets the codec write each length header, seals the payload behind it and collects chunks in one
 * buffer until it is full or the call ends. The reader reads ahead into its own buffer, decodes
 * each header once, and opens a payload when its whole body has arrived. Each seal or open
 * advances the nonce, also those a codec makes for its header, so both ends must make the same
 * calls in the same order.
 */
#include "common/aead/chunk.h"

#include <algorithm>
#include <cstring>

namespace nimbra::aead {
namespace {

constexpr size_t kBufferSize = pool::kMaxSize;
// Room kept for a codec's padding when deciding whether a chunk still fits.
constexpr size_t kPaddingSlack = 256;

inline void PutBE16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline uint16_t GetBE16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }

}  // namespace

NonceSequence::NonceSequence(size_t size, Form form, Bytes initial) : size_(size), form_(form) {
  if (size > bytes_.size()) Fatal("aead: nonce longer than 32 bytes");
  if (!initial.empty()) std::memcpy(bytes_.data(), initial.data(), std::min(initial.size(), size));
  // The counter starts at 0 whatever the initial bytes hold in these two places.
  if (form_ == Form::kBigEndian16) bytes_[0] = bytes_[1] = std::byte{0};
}

// The 16-bit form wraps from 65535 to 0 and leaves the other bytes fixed. The little-endian form
// carries upwards and stops at the first byte that does not become zero: FF 00 turns into 00 01.
void NonceSequence::Advance() {
  if (form_ == Form::kBigEndian16) {
    PutBE16(bytes_.data(), uint16_t(GetBE16(bytes_.data()) + 1));
    return;
  }
  for (size_t i = 0; i < size_; ++i)
    if ((bytes_[i] = std::byte(uint8_t(bytes_[i]) + 1)) != std::byte{0}) break;
}

// The size comes from the member aead_, as the parameter is already moved from. This relies on
// aead_ being declared before nonce_.
Sealer::Sealer(AeadPtr aead) : aead_(std::move(aead)), nonce_(aead_->NonceSize()) {}

Result<> Sealer::SealNext(Bytes in, std::byte* out, Bytes ad) {
  auto r = aead_->Seal(nonce_.Current(), in, out, ad);
  // Advances after a failed seal too, so no nonce is tried twice.
  nonce_.Advance();
  return r;
}

Result<> Sealer::OpenNext(Bytes in, std::byte* out, Bytes ad) {
  auto r = aead_->Open(nonce_.Current(), in, out, ad);
  nonce_.Advance();
  return r;
}

// --- length forms ---------------------------------------------------------

Result<> SealedLength::Encode(std::byte* header, const ChunkSize& size, Sealer& s) {
  // The header carries the plaintext length, without tag or padding.
  PutBE16(header, uint16_t(size.sealed - s.Overhead()));
  return s.SealNext(Bytes(header, 2), header);
}

Result<ChunkSize> SealedLength::Decode(std::byte* header, Sealer& s) {
  NIMBRA_TRY_VOID(s.OpenNext(Bytes(header, 2 + s.Overhead()), header));
  // The mask drops high bits: with 0x3FFF, a value of 0xC005 reads as 5.
  size_t n = GetBE16(header) & mask_;
  if (n == 0) return Fail(ErrZeroChunk);
  return ChunkSize{n + s.Overhead(), 0};
}

Result<> PlainLength::Encode(std::byte* header, const ChunkSize& size, Sealer&) {
  // The value counts tag and padding: 100 payload bytes, a 16-byte tag and 20 of padding give 136
  // before masking.
  PutBE16(header, uint16_t((size.sealed + size.padding) ^ Mask()));
  return Ok();
}

Result<ChunkSize> PlainLength::Decode(std::byte* header, Sealer& s) {
  // Padding is drawn before the mask, the order the writer follows with NextPadding and Encode. A
  // codec that takes both from one generator depends on it.
  size_t padding = ReadPadding();
  size_t v = GetBE16(header) ^ Mask();
  // Keeps the subtraction below from wrapping, as with v = 10 and a 16-byte tag.
  if (v < padding + s.Overhead()) return Fail(ErrChunkTooLarge);
  size_t sealed = v - padding;
  if (sealed == s.Overhead()) return Fail(ErrEOF);
  return ChunkSize{sealed, padding};
}

// --- reader ---------------------------------------------------------------

void ChunkReader::Keys(Sealer s, std::unique_ptr<LengthCodec> codec) {
  s_ = std::move(s);
  codec_ = std::move(codec);
}

// A decoded header lives in pending_, not in the buffer, so the buffer can go back while a body is
// still awaited.
void ChunkReader::ReleaseIfEmpty() {
  if (in_.Empty() && plain_ == 0 && skip_ == 0) in_.Release();
}

Task<Result<>> ChunkReader::Fill(net::Conn& in, size_t n) {
  if (in_.Len() >= n) co_return Ok();
  if (in_.Cap() == 0) {
    in_ = pool::Buffer(std::max(kBufferSize, n));
    in_.Reset();
  } else if (in_.Cap() - in_.Start() < n) {
    // Too little space from the first unread byte to the end. The content slides to the front if
    // the buffer can hold n bytes, otherwise it moves to a larger one. The slide may overlap
    // itself, hence memmove.
    size_t len = in_.Len();
    if (in_.Cap() >= n) {
      std::memmove(in_.Data(), in_.Content().data(), len);
      in_.Reset();
      in_.Extend(len);
    } else {
      pool::Buffer bigger(n);
      bigger.Reset();
      bigger.Write(in_.Content());
      in_ = std::move(bigger);
    }
  }
  // Reads into all the free space, not just up to n; the surplus serves later calls.
  while (in_.Len() < n) {
    auto r = co_await in.Read(in_.Free());
    if (!r) {
      // An end of stream with bytes still held means a cut in the middle of an item. With nothing
      // held it passes through as ErrEOF.
      if (r.error().Is(ErrEOF) && !in_.Empty()) co_return Fail(ErrUnexpectedEOF);
      ReleaseIfEmpty();
      co_return Fail(r.error());
    }
    in_.Extend(*r);
  }
  co_return Ok();
}

Task<Result<>> ChunkReader::ReadRaw(net::Conn& in, net::MutableBytes out) {
  if (fail_) co_return Fail(*fail_);
  auto f = co_await Fill(in, out.size());
  if (!f) co_return Fail(f.error());
  if (!out.empty()) std::memcpy(out.data(), in_.Content().data(), out.size());
  in_.Advance(out.size());
  ReleaseIfEmpty();
  co_return Ok();
}

Task<Result<>> ChunkReader::ReadBlock(net::Conn& in, net::MutableBytes out) {
  if (fail_) co_return Fail(*fail_);
  size_t n = out.size() + s_.Overhead();
  auto f = co_await Fill(in, n);
  if (!f) co_return Fail(f.error());
  auto r = s_.OpenNext(Bytes(in_.Content().data(), n), out.data());
  in_.Advance(n);
  // The nonce has moved on and the block is consumed, so there is no way to retry; the error is
  // kept for all later reads.
  if (!r) {
    fail_ = r.error();
    in_.Release();
    co_return Fail(r.error());
  }
  ReleaseIfEmpty();
  co_return Ok();
}

std::optional<pool::Buffer> ChunkReader::TakePlain() {
  if (plain_ == 0) return std::nullopt;
  pool::Buffer b(plain_);
  b.Reset();
  b.Write(Bytes(in_.Content().data(), plain_));
  // The tag and padding behind the plaintext go with it, so the buffer starts at the next header
  // again.
  in_.Advance(plain_ + skip_);
  plain_ = skip_ = 0;
  ReleaseIfEmpty();
  return b;
}

// Reports a sticky error first, then a deferred one, then hands out held plaintext, and only then
// opens new chunks.
Task<Result<size_t>> ChunkReader::Read(net::Conn& in, net::MutableBytes buf) {
  if (fail_) co_return Fail(*fail_);
  if (deferred_) {
    auto e = std::move(*deferred_);
    deferred_.reset();
    co_return Fail(std::move(e));
  }
  if (plain_ > 0) {
    size_t n = std::min(plain_, buf.size());
    std::memcpy(buf.data(), in_.Content().data(), n);
    in_.Advance(n);
    plain_ -= n;
    // The skipped bytes lie behind the plaintext, so they can be dropped only once it is used up.
    if (plain_ == 0) {
      in_.Advance(skip_);
      skip_ = 0;
    }
    ReleaseIfEmpty();
    co_return n;
  }
  const size_t hs = codec_->HeaderSize(s_);
  const size_t tag = s_.Overhead();
  size_t got = 0;
  for (;;) {
    // Every complete chunk already buffered goes out in this call while it
    // fits; only the first may be held in part.
    while (true) {
      // A header kept from an earlier pass must not be decoded again: a sealed one would use up
      // another nonce.
      if (!pending_) {
        if (in_.Len() < hs) break;
        auto d = codec_->Decode(in_.Content().data(), s_);
        if (!d) {
          // These are signals of the codec, not broken data. The header is consumed and the reader
          // stays usable; payload already gathered is returned first and the signal follows at the
          // next call.
          if (d.error().Is(ErrZeroChunk) || d.error().Is(ErrEOF)) {
            in_.Advance(hs);
            if (got > 0) {
              deferred_ = d.error();
              break;
            }
            ReleaseIfEmpty();
            co_return Fail(d.error());
          }
          fail_ = d.error();
          in_.Release();
          // Payload opened before the failure is still valid and is delivered; the next call
          // returns fail_.
          if (got > 0) co_return got;
          co_return Fail(*fail_);
        }
        // A sealed size below the tag would wrap the payload length below, and the upper bound
        // limits how far Fill can grow the buffer.
        if (d->sealed < tag || d->sealed + d->padding > codec_->MaxBody(s_)) {
          fail_ = Error(ErrChunkTooLarge);
          in_.Release();
          if (got > 0) co_return got;
          co_return Fail(*fail_);
        }
        in_.Advance(hs);
        pending_ = *d;
      }
      const size_t body = pending_->sealed + pending_->padding;
      if (in_.Len() < body) break;
      const size_t pn = pending_->sealed - tag;
      Bytes ct(in_.Content().data(), pending_->sealed);
      if (buf.size() - got >= pn) {
        auto r = s_.OpenNext(ct, buf.data() + got);
        if (!r) {
          fail_ = r.error();
          in_.Release();
          if (got > 0) co_return got;
          co_return Fail(*fail_);
        }
        got += pn;
        in_.Advance(body);
        pending_.reset();
        if (chunk_per_read_) break;
        continue;
      }
      // Payload already gathered goes out first. With a 100-byte buffer and two 60-byte chunks,
      // this call returns 60 and the second chunk waits with its header in pending_.
      if (got > 0) break;
      // The caller's buffer is smaller than the payload: open in place and
      // hold the rest.
      auto r = s_.OpenNext(ct, in_.Content().data());
      if (!r) {
        fail_ = r.error();
        in_.Release();
        co_return Fail(*fail_);
      }
      pending_.reset();
      size_t n = buf.size();
      std::memcpy(buf.data(), in_.Content().data(), n);
      in_.Advance(n);
      // With a 10-byte buffer, 50 bytes of payload, a 16-byte tag and 4 of padding, 40 bytes stay
      // in plain_ and 20 in skip_.
      plain_ = pn - n;
      skip_ = body - pn;
      co_return n;
    }
    // Returns what is there instead of waiting on the connection for more.
    if (got > 0 || deferred_) {
      ReleaseIfEmpty();
      if (got == 0) {
        auto e = std::move(*deferred_);
        deferred_.reset();
        co_return Fail(std::move(e));
      }
      co_return got;
    }
    const size_t need = pending_ ? pending_->sealed + pending_->padding : hs;
    auto f = co_await Fill(in, need);
    if (!f) {
      // With the header already consumed the buffer may be empty, so Fill reports a plain end of
      // stream although the chunk is cut short.
      if (f.error().Is(ErrEOF) && pending_) co_return Fail(ErrUnexpectedEOF);
      co_return Fail(f.error());
    }
  }
}

// --- writer ---------------------------------------------------------------

void ChunkWriter::Keys(Sealer s, std::unique_ptr<LengthCodec> codec) {
  s_ = std::move(s);
  codec_ = std::move(codec);
}

pool::Buffer& ChunkWriter::Out() {
  if (out_.Cap() == 0) {
    out_ = pool::Buffer(kBufferSize);
    out_.Reset();
  }
  return out_;
}

void ChunkWriter::Prefix(Bytes raw) { Out().Write(raw); }

Result<> ChunkWriter::PrefixBlock(Bytes plain) {
  auto& b = Out();
  NIMBRA_TRY_VOID(s_.SealNext(plain, b.Free().data()));
  b.Extend(plain.size() + s_.Overhead());
  return Ok();
}

// Lays out header, sealed payload and padding. The padding is drawn first because the header may
// count it, and the header is encoded before the payload is sealed because it may take a nonce.
// The caller must have made room. Extend comes last, so a failure adds no partial chunk.
Result<> ChunkWriter::SealChunk(Bytes payload) {
  auto& b = Out();
  const size_t hs = codec_->HeaderSize(s_);
  ChunkSize size{payload.size() + s_.Overhead(), codec_->NextPadding()};
  std::byte* p = b.Free().data();
  NIMBRA_TRY_VOID(codec_->Encode(p, size, s_));
  NIMBRA_TRY_VOID(s_.SealNext(payload, p + hs));
  if (size.padding) RandomBytes(MutBytes(p + hs + size.sealed, size.padding));
  b.Extend(hs + size.sealed + size.padding);
  return Ok();
}

Task<Result<size_t>> ChunkWriter::Write(net::Conn& out, Bytes data) {
  if (data.empty()) {
    auto f = co_await Flush(out);
    if (!f) co_return Fail(f.error());
    co_return 0;
  }
  const size_t hs = codec_->HeaderSize(s_);
  const size_t tag = s_.Overhead();
  // Caps a chunk so that it fits an empty buffer with its header, tag and padding slack.
  const size_t room = kBufferSize - hs - tag - kPaddingSlack;
  const size_t max = std::min(codec_->MaxPayload(s_), room);
  size_t off = 0;
  while (off < data.size()) {
    size_t n = std::min(max, data.size() - off);
    auto& b = Out();
    // Writes out what is collected when the next chunk might not fit. A prefix therefore shares a
    // write with the first chunk if there is room.
    if (b.Free().size() < hs + n + tag + kPaddingSlack) {
      auto w = co_await out.Write(b.Content());
      if (!w) {
        out_.Release();
        co_return Fail(w.error());
      }
      b.Reset();
    }
    auto s = SealChunk(data.subspan(off, n));
    if (!s) {
      out_.Release();
      co_return Fail(s.error());
    }
    off += n;
  }
  auto f = co_await Flush(out);
  if (!f) co_return Fail(f.error());
  co_return data.size();
}

Task<Result<>> ChunkWriter::WriteZero(net::Conn& out, bool with_tag) {
  if (with_tag) {
    auto s = SealChunk(Bytes{});
    if (!s) co_return Fail(s.error());
  } else {
    auto& b = Out();
    // A sealed size of the tag alone encodes a payload length of 0; no sealed payload follows the
    // header.
    auto e = codec_->Encode(b.Free().data(), ChunkSize{s_.Overhead(), 0}, s_);
    if (!e) co_return Fail(e.error());
    b.Extend(codec_->HeaderSize(s_));
  }
  co_return co_await Flush(out);
}

Task<Result<>> ChunkWriter::Flush(net::Conn& out) {
  if (out_.Empty()) {
    out_.Release();
    co_return Ok();
  }
  auto w = co_await out.Write(out_.Content());
  // Released before the result is checked, so a failed write does not keep the buffer.
  out_.Release();
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

}  // namespace nimbra::aead
