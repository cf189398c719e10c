/*
 * Cuts a byte stream into encrypted records and restores it, and turns hexadecimal Edwards25519
 * private keys into public points. Write seals each piece under a key derived from the base key
 * and the current epoch, and starts a new epoch as bytes add up. Read rebuilds one frame, compares
 * its epoch and sequence number with the last accepted record, opens it and hands out the
 * plaintext. The two directions have their own base keys, counters and cached ciphers, and Rekey
 * renews them all in one step.
 */
#include "transport/sudoku/crypto/record.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

namespace nimbra::sudoku::crypto {

namespace {

Result<> ValidateBaseKey(const Bytes& k, std::string_view which) {
  if (k.size() < 32)
    return Fail(Error::New(fmt::format("invalid {} base key: need at least 32 bytes, got {}", which, k.size())));
  return Ok();
}

// Draws again on zero and on all ones, so a uint32_t result lies between 1 and 0xFFFFFFFE. Only a
// failing random source ends the loop with an error.
template <class T>
Result<T> RandomNonZero() {
  for (;;) {
    uint8_t b[sizeof(T)];
    if (RAND_bytes(b, sizeof b) != 1) return Fail(Error::New("random source failed"));
    T v = 0;
    for (auto x : b) v = T(v << 8) | x;
    if (v != 0 && v != T(~T(0))) return v;
  }
}

// Fills from the last byte backwards and drops bits above n bytes: v = 0x0102 with n = 2 gives 01
// 02.
void PutBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
uint64_t GetBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

aead::Bytes AsB(const uint8_t* p, size_t n) { return {reinterpret_cast<const std::byte*>(p), n}; }

}  // namespace

Bytes DeriveEpochKey(const Bytes& base, std::string_view method, uint32_t epoch) {
  // 14 is the length of the label without its terminator. For "aes-128-gcm" the message is 14 + 11
  // + 4 = 29 bytes.
  Bytes msg(14 + method.size() + 4);
  std::memcpy(msg.data(), "sudoku-record:", 14);
  std::memcpy(msg.data() + 14, method.data(), method.size());
  PutBE(msg.data() + 14 + method.size(), epoch, 4);
  Bytes out(32);
  unsigned int n = 32;
  HMAC(EVP_sha256(), base.data(), int(base.size()), msg.data(), msg.size(), out.data(), &n);
  return out;
}

Result<std::shared_ptr<RecordConn>> RecordConn::New(net::ConnPtr inner, std::string method, const Bytes& send,
                                                    const Bytes& recv) {
  if (!inner) return Fail(Error::New("nil conn"));
  if (method.empty()) method = "chacha20-poly1305";
  auto c = std::make_shared<RecordConn>(std::move(inner), std::move(method));
  NIMBRA_TRY_VOID(c->Rekey(send, recv));
  return c;
}

Result<> RecordConn::Reset() {
  // Sending starts at random counters. The peer needs no notice of them, because with recv_init_
  // false it takes whatever the first record carries.
  auto e = RandomNonZero<uint32_t>();
  auto s = RandomNonZero<uint64_t>();
  if (!e || !s) return Fail(Error::New("initialize record counters: random source failed"));
  send_epoch_ = *e;
  send_seq_ = *s;
  send_bytes_ = 0;
  send_epoch_updates_ = 0;
  recv_epoch_ = 0;
  recv_seq_ = 0;
  recv_init_ = false;
  return Ok();
}

Result<> RecordConn::Rekey(const Bytes& send, const Bytes& recv) {
  if (method_ != "none") {
    NIMBRA_TRY_VOID(ValidateBaseKey(send, "send"));
    NIMBRA_TRY_VOID(ValidateBaseKey(recv, "recv"));
  }
  // Called between records only (after the hello exchange), so no read or
  // write is in flight.
  base_send_ = send;
  base_recv_ = recv;
  NIMBRA_TRY_VOID(Reset());
  read_buf_.clear();
  read_off_ = 0;
  // The cached ciphers are matched by epoch number alone, so one kept from the old base key would
  // be used again if the new epoch happened to have the same number.
  send_aead_.reset();
  recv_aead_.reset();
  send_aead_epoch_ = recv_aead_epoch_ = 0;
  return Ok();
}

// AES-128 takes the first 16 bytes of the 32-byte epoch key, ChaCha20 all of them. New doesn't
// check the method name, so an unknown one first fails here, on the first read or write.
Result<aead::AeadPtr> RecordConn::AeadFor(const Bytes& base, uint32_t epoch) const {
  const Bytes key = DeriveEpochKey(base, method_, epoch);
  if (method_ == "aes-128-gcm") return aead::NewAESGCM(AsB(key.data(), 16));
  if (method_ == "chacha20-poly1305") return aead::NewChaCha20Poly1305(AsB(key.data(), 32));
  return Fail(Error::New(fmt::format("unsupported cipher: {}", method_)));
}

Task<Result<size_t>> RecordConn::Write(net::ConstBytes buf) {
  if (method_ == "none") co_return co_await conn_->Write(buf);
  size_t done = 0;
  while (done < buf.size()) {
    if (!send_aead_ || send_aead_epoch_ != send_epoch_) {
      auto a = AeadFor(base_send_, send_epoch_);
      if (!a) co_return Fail(a.error());
      send_aead_ = std::move(*a);
      send_aead_epoch_ = send_epoch_;
    }
    const size_t overhead = send_aead_->Overhead();
    // The length field has two bytes and covers header, ciphertext and overhead. With an overhead
    // of 16, a record holds at most 65535 - 12 - 16 = 65507 bytes of plaintext, and longer input
    // is split.
    const size_t room = kMaxRecord - 12 - overhead;
    const size_t n = std::min(room, buf.size() - done);
    const size_t L = 12 + n + overhead;
    if (frame_.size() < L + 2) frame_.resize(L + 2);
    PutBE(frame_.data(), L, 2);
    PutBE(frame_.data() + 2, send_epoch_, 4);
    PutBE(frame_.data() + 6, send_seq_, 8);
    // Counted up before sealing, so a number is used up even if Seal or the write then fails. The
    // header is the nonce, and a nonce must not repeat under one key.
    ++send_seq_;
    auto hdr = AsB(frame_.data() + 2, 12);
    auto s = send_aead_->Seal(hdr, buf.subspan(done, n), reinterpret_cast<std::byte*>(frame_.data() + 14), hdr);
    if (!s) co_return Fail(s.error());
    auto w = co_await conn_->Write(AsB(frame_.data(), L + 2));
    if (!w) co_return Fail(w.error());
    done += n;
    send_bytes_ += int64_t(n);
    // send_bytes_ runs on across epochs, so the threshold grows with it: the first change comes at
    // 32 MiB, the second at 64 MiB. The next pass of the loop or the next call builds the new
    // cipher, as send_aead_epoch_ no longer matches.
    if (send_bytes_ >= kEpochBytes * (int64_t(send_epoch_updates_) + 1)) {
      ++send_epoch_;
      ++send_epoch_updates_;
      auto seq = RandomNonZero<uint64_t>();
      if (!seq) co_return Fail(seq.error().Wrap("rotate record seq"));
      send_seq_ = *seq;
    }
  }
  co_return done;
}

Task<Result<size_t>> RecordConn::Read(net::MutableBytes buf) {
  if (method_ == "none") co_return co_await conn_->Read(buf);
  if (buf.empty()) co_return 0;
  for (;;) {
    // Plaintext left from the last record is served first, so a small buf drains one record over
    // several calls without touching the connection.
    if (read_off_ < read_buf_.size()) {
      const size_t n = std::min(buf.size(), read_buf_.size() - read_off_);
      std::memcpy(buf.data(), read_buf_.data() + read_off_, n);
      read_off_ += n;
      co_return n;
    }
    while (!in_body_) {
      auto r = co_await conn_->Read(net::MutableBytes(reinterpret_cast<std::byte*>(lb_ + lb_got_), 2 - lb_got_));
      if (!r) {
        // An end of stream between frames is passed on as it is. After one length byte, or inside
        // the body, it means a truncated frame.
        if (lb_got_ > 0 && r.error().Is(ErrEOF)) co_return Fail(ErrUnexpectedEOF);
        co_return Fail(r.error());
      }
      lb_got_ += *r;
      if (lb_got_ < 2) continue;
      const size_t L = size_t(lb_[0]) << 8 | lb_[1];
      // The 12 header bytes must be present before epoch and sequence are parsed from them below.
      if (L < 12) co_return Fail(Error::New("frame too short"));
      in_.resize(L);
      in_got_ = 0;
      in_body_ = true;
    }
    const size_t L = in_.size();
    while (in_got_ < L) {
      auto r = co_await conn_->Read(net::MutableBytes(reinterpret_cast<std::byte*>(in_.data() + in_got_), L - in_got_));
      if (!r) {
        if (r.error().Is(ErrEOF)) co_return Fail(ErrUnexpectedEOF);
        co_return Fail(r.error());
      }
      in_got_ += *r;
    }
    in_body_ = false;
    lb_got_ = 0;
    const uint32_t epoch = uint32_t(GetBE(in_.data(), 4));
    const uint64_t seq = GetBE(in_.data() + 4, 8);
    // Within an epoch the sequence must be exactly the next one. A later epoch may start at any
    // sequence but lie at most 8 ahead: after epoch 5, epoch 13 passes and 14 fails. The
    // subtraction can't wrap, because smaller epochs are refused first.
    if (recv_init_) {
      if (epoch < recv_epoch_)
        co_return Fail(Error::New(fmt::format("replayed epoch: got {} want >={}", epoch, recv_epoch_)));
      if (epoch == recv_epoch_ && seq != recv_seq_)
        co_return Fail(Error::New(fmt::format("out of order: epoch={} got={} want={}", epoch, seq, recv_seq_)));
      if (epoch - recv_epoch_ > kMaxEpochJump)
        co_return Fail(
            Error::New(fmt::format("epoch jump too large: got={} want<={}", epoch - recv_epoch_, kMaxEpochJump)));
    }
    if (!recv_aead_ || recv_aead_epoch_ != epoch) {
      auto a = AeadFor(base_recv_, epoch);
      if (!a) co_return Fail(a.error());
      recv_aead_ = std::move(*a);
      recv_aead_epoch_ = epoch;
    }
    const size_t overhead = recv_aead_->Overhead();
    if (L - 12 < overhead)
      co_return Fail(Error::New(fmt::format("decryption failed: epoch={} seq={}: {}", epoch, seq, aead::ErrOpen.text)));
    const size_t n = L - 12 - overhead;
    read_buf_.resize(n);
    read_off_ = 0;
    auto hdr = AsB(in_.data(), 12);
    auto o = recv_aead_->Open(hdr, AsB(in_.data() + 12, L - 12), reinterpret_cast<std::byte*>(read_buf_.data()), hdr);
    if (!o) {
      read_buf_.clear();
      co_return Fail(o.error().WithText(fmt::format("decryption failed: epoch={} seq={}: {}", epoch, seq,
                                                    o.error().Message())));
    }
    // The expected position moves only after Open has succeeded, so a record that fails to decrypt
    // leaves these counters as they were.
    recv_epoch_ = epoch;
    recv_seq_ = seq + 1;
    recv_init_ = true;
    // A record without plaintext marks the end of the stream. Write doesn't produce one, since its
    // loop runs only while bytes remain.
    if (n == 0) co_return Fail(ErrEOF);
  }
}

namespace {

// The group order L, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares from the most significant byte, which comes last in this encoding. Values below the
// group order pass, zero among them; the order itself and anything larger fail.
bool CanonicalScalar(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;
}

Result<Bytes> Unhex(std::string_view s) {
  if (s.size() % 2) return Fail(Error::New("invalid hex: odd length hex string"));
  Bytes out(s.size() / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    int a = nib(s[2 * i]), b = nib(s[2 * i + 1]);
    if (a < 0 || b < 0) return Fail(Error::New("invalid hex: invalid byte"));
    out[i] = uint8_t(a << 4 | b);
  }
  return out;
}

}  // namespace

// libsodium's check already refuses non-canonical encodings, small-order points and points outside
// the main subgroup, so the canonical form is a plain copy of b. On failure out is left untouched.
bool CanonicalPoint(const uint8_t* b, std::array<uint8_t, 32>& out) {
  if (sodium_init() < 0) return false;
  if (crypto_core_ed25519_is_valid_point(b) != 1) return false;
  std::memcpy(out.data(), b, 32);
  return true;
}

Result<std::array<uint8_t, 32>> RecoverPublicKey(std::string_view hex) {
  NIMBRA_TRY(auto b, Unhex(hex));
  if (sodium_init() < 0) return Fail(Error::New("crypto library failure"));
  uint8_t scalar[32];
  if (b.size() == 32) {
    if (!CanonicalScalar(b.data())) return Fail(Error::New("invalid scalar: non-canonical scalar"));
    std::memcpy(scalar, b.data(), 32);
  } else if (b.size() == 64) {
    if (!CanonicalScalar(b.data())) return Fail(Error::New("invalid scalar r: non-canonical scalar"));
    if (!CanonicalScalar(b.data() + 32)) return Fail(Error::New("invalid scalar k: non-canonical scalar"));
    // The two halves of a split key add up, modulo the group order, to the private scalar, so a
    // split key and its master key give the same public point.
    crypto_core_ed25519_scalar_add(scalar, b.data(), b.data() + 32);
  } else {
    return Fail(Error::New("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"));
  }
  std::array<uint8_t, 32> p{};
  // Clamping would alter the scalar and so the point. A zero scalar fails here, including one from
  // two halves that cancel out.
  if (crypto_scalarmult_ed25519_base_noclamp(p.data(), scalar) != 0)
    return Fail(Error::New("invalid scalar: zero scalar"));
  return p;
}

std::string EncodePoint(const std::array<uint8_t, 32>& p) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : p) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

}  // namespace nimbra::sudoku::crypto
