/*
 * Holds the byte-level pieces under the ShadowTLS protocol: a running HMAC-SHA1, a reader that
 * cuts a connection into whole TLS records, and the password tag inside a ClientHello's session
 * id. SignSessionId writes that tag into the message and CheckSessionId recomputes it over the
 * same bytes, both through a fresh Hmac keyed by the password. A reader belongs to one connection,
 * since it may hold bytes beyond the record it last returned.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "transport/shadowtls/shadowtls.h"

namespace nimbra::shadowtls {

// SHA-1's low-level entry points are deprecated in OpenSSL 3 in favour of
// EVP, whose contexts cannot be copied without an allocation; a running
// HMAC checked on every record wants plain copyable states.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Hmac::Hmac(std::span<const uint8_t> key) {
  // Zero-filled to the 64-byte block. A longer key is replaced by its digest: 80 bytes become 20,
  // followed by 44 zeros.
  std::array<uint8_t, 64> k{};
  if (key.size() > k.size()) {
    SHA1(key.data(), key.size(), k.data());
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<uint8_t, 64> ipad, opad;
  for (size_t i = 0; i < k.size(); i++) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  SHA1_Init(&inner_);
  SHA1_Update(&inner_, ipad.data(), ipad.size());
  SHA1_Init(&outer_);
  SHA1_Update(&outer_, opad.data(), opad.size());
}

void Hmac::Update(std::span<const uint8_t> data) {
  if (!data.empty()) SHA1_Update(&inner_, data.data(), data.size());
}

std::array<uint8_t, 20> Hmac::Finish(const SHA_CTX& inner, const SHA_CTX& outer) {
  // SHA1_Final spoils the context it ends, so both states are copied and the running value can go
  // on.
  SHA_CTX i = inner, o = outer;
  std::array<uint8_t, 20> in{}, out{};
  SHA1_Final(in.data(), &i);
  SHA1_Update(&o, in.data(), in.size());
  SHA1_Final(out.data(), &o);
  return out;
}

std::array<uint8_t, 20> Hmac::Sum() const { return Finish(inner_, outer_); }

bool Hmac::Verify(std::span<const uint8_t> data, std::span<const uint8_t> tag) {
  SHA_CTX next = inner_;
  if (!data.empty()) SHA1_Update(&next, data.data(), data.size());
  auto sum = Finish(next, outer_);
  // The size check comes first and keeps the comparison within the 20 bytes of the sum.
  bool ok = tag.size() <= sum.size() && CRYPTO_memcmp(sum.data(), tag.data(), tag.size()) == 0;
  if (ok) inner_ = next;
  return ok;
}
#pragma GCC diagnostic pop

// Room for two records of the largest size, 2 * (5 + 18432) = 36874 bytes, so moving data to the
// front stays rare.
RecordReader::RecordReader() : buf_(2 * (kHeaderLen + kMaxRecordBody)) {}

void RecordReader::Preload(std::span<const uint8_t> b) {
  if (b.empty()) return;
  if (end_ + b.size() > buf_.size()) buf_.resize(end_ + b.size());
  std::memcpy(buf_.data() + end_, b.data(), b.size());
  end_ += b.size();
}

Task<Result<std::span<uint8_t>>> RecordReader::Next(net::Conn& c) {
  size_t need = kHeaderLen;
  for (;;) {
    size_t have = end_ - start_;
    if (have >= kHeaderLen) {
      const uint8_t* h = buf_.data() + start_;
      size_t body = size_t(h[3]) << 8 | h[4];
      if (body > kMaxRecordBody) co_return Fail(Error(ErrRecord, "shadowtls: TLS record too long"));
      need = kHeaderLen + body;
      if (have >= need) {
        std::span<uint8_t> rec{buf_.data() + start_, need};
        start_ += need;
        co_return rec;
      }
    }
    // Room for the whole record behind start_.
    if (start_ + need > buf_.size()) {
      // The ranges can overlap, hence memmove. This move is what ends the life of the span
      // returned before.
      if (have) std::memmove(buf_.data(), buf_.data() + start_, have);
      start_ = 0;
      end_ = have;
      if (need > buf_.size()) buf_.resize(need);
    }
    // Here have is less than need and the record fits behind start_, so the span is never empty.
    auto free = std::as_writable_bytes(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
    auto r = co_await c.Read(free);
    if (!r) {
      // An end inside a record is unexpected; between records it passes on as plain ErrEOF.
      if (r.error().Is(ErrEOF) && end_ != start_) co_return Fail(Error(ErrUnexpectedEOF));
      co_return Fail(r.error());
    }
    end_ += *r;
  }
}

Result<> SignSessionId(std::span<uint8_t> hello, std::string_view password) {
  if (hello.size() < kSessionIdOffset + kSessionIdLen || hello[kSessionIdOffset - 1] != kSessionIdLen)
    return Fail(Error(ErrRecord, "unexpected client hello length"));
  uint8_t* sid = hello.data() + kSessionIdOffset;
  if (RAND_bytes(sid, kSessionIdLen - kHmacLen) != 1) return Failf("shadowtls: no random bytes");
  // The tag is computed with its own four bytes at zero, so they are cleared before hashing.
  std::memset(sid + kSessionIdLen - kHmacLen, 0, kHmacLen);
  Hmac h({reinterpret_cast<const uint8_t*>(password.data()), password.size()});
  h.Update(hello);
  auto sum = h.Sum();
  std::memcpy(sid + kSessionIdLen - kHmacLen, sum.data(), kHmacLen);
  return Ok();
}

bool CheckSessionId(std::span<const uint8_t> hello, std::string_view password) {
  if (hello.size() < kSessionIdOffset + kSessionIdLen || hello[kSessionIdOffset - 1] != kSessionIdLen) return false;
  // 39 + 32 - 4 = 67: the hash takes bytes 0 to 66, four zeros in place of the tag, then
  // everything from 71 on, which spares copying the read-only hello.
  const size_t tag_at = kSessionIdOffset + kSessionIdLen - kHmacLen;
  static constexpr uint8_t kZero[kHmacLen] = {};
  Hmac h({reinterpret_cast<const uint8_t*>(password.data()), password.size()});
  h.Update(hello.first(tag_at));
  h.Update(kZero);
  h.Update(hello.subspan(tag_at + kHmacLen));
  auto sum = h.Sum();
  return CRYPTO_memcmp(sum.data(), hello.data() + tag_at, kHmacLen) == 0;
}

Result<> CheckVersion(int version) {
  if (version < 1 || version > 3) return Fail(Error(ErrUnknownVersion, fmt::format("unknown protocol version: {}", version)));
  return Ok();
}

}  // namespace nimbra::shadowtls
