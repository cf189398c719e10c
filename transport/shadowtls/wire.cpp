#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "transport/shadowtls/shadowtls.h"

namespace nimbra::shadowtls {

Hmac::Hmac(std::span<const uint8_t> key) {
  std::array<uint8_t, 64> k{};
  if (key.size() > k.size()) {
    unsigned n = 0;
    EVP_Digest(key.data(), key.size(), k.data(), &n, EVP_sha1(), nullptr);
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<uint8_t, 64> ipad;
  for (size_t i = 0; i < k.size(); i++) {
    ipad[i] = k[i] ^ 0x36;
    opad_[i] = k[i] ^ 0x5c;
  }
  inner_ = EVP_MD_CTX_new();
  scratch_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(inner_, EVP_sha1(), nullptr);
  EVP_DigestUpdate(inner_, ipad.data(), ipad.size());
}

Hmac::Hmac(const Hmac& o) : opad_(o.opad_) {
  inner_ = EVP_MD_CTX_new();
  scratch_ = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(inner_, o.inner_);
}

Hmac::~Hmac() {
  EVP_MD_CTX_free(inner_);
  EVP_MD_CTX_free(scratch_);
}

void Hmac::Update(std::span<const uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(inner_, data.data(), data.size());
}

namespace {
std::array<uint8_t, 20> Outer(const std::array<uint8_t, 64>& opad, evp_md_ctx_st* finished_inner) {
  std::array<uint8_t, 20> in{}, out{};
  unsigned n = 0;
  EVP_DigestFinal_ex(finished_inner, in.data(), &n);
  EVP_MD_CTX* o = EVP_MD_CTX_new();
  EVP_DigestInit_ex(o, EVP_sha1(), nullptr);
  EVP_DigestUpdate(o, opad.data(), opad.size());
  EVP_DigestUpdate(o, in.data(), in.size());
  EVP_DigestFinal_ex(o, out.data(), &n);
  EVP_MD_CTX_free(o);
  return out;
}
}  // namespace

std::array<uint8_t, 20> Hmac::Sum() const {
  EVP_MD_CTX_copy_ex(scratch_, inner_);
  return Outer(opad_, scratch_);
}

bool Hmac::Verify(std::span<const uint8_t> data, std::span<const uint8_t> tag) {
  EVP_MD_CTX* next = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(next, inner_);
  if (!data.empty()) EVP_DigestUpdate(next, data.data(), data.size());
  EVP_MD_CTX_copy_ex(scratch_, next);
  auto sum = Outer(opad_, scratch_);
  bool ok = tag.size() <= sum.size() && CRYPTO_memcmp(sum.data(), tag.data(), tag.size()) == 0;
  if (ok) std::swap(inner_, next);
  EVP_MD_CTX_free(next);
  return ok;
}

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
      if (have) std::memmove(buf_.data(), buf_.data() + start_, have);
      start_ = 0;
      end_ = have;
      if (need > buf_.size()) buf_.resize(need);
    }
    auto free = std::as_writable_bytes(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
    auto r = co_await c.Read(free);
    if (!r) {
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
  std::memset(sid + kSessionIdLen - kHmacLen, 0, kHmacLen);
  Hmac h({reinterpret_cast<const uint8_t*>(password.data()), password.size()});
  h.Update(hello);
  auto sum = h.Sum();
  std::memcpy(sid + kSessionIdLen - kHmacLen, sum.data(), kHmacLen);
  return Ok();
}

bool CheckSessionId(std::span<const uint8_t> hello, std::string_view password) {
  if (hello.size() < kSessionIdOffset + kSessionIdLen || hello[kSessionIdOffset - 1] != kSessionIdLen) return false;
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
