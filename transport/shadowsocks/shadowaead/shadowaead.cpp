#include "transport/shadowsocks/shadowaead/shadowaead.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace nimbra::shadowaead {
namespace {

class MasterCipher final : public Cipher {
 public:
  MasterCipher(Bytes key, AeadMaker make) : key_(key.begin(), key.end()), make_(make) {}
  Result<aead::AeadPtr> Encrypter(Bytes salt) const override { return Derive(salt); }
  Result<aead::AeadPtr> Decrypter(Bytes salt) const override { return Derive(salt); }
  size_t KeySize() const override { return key_.size(); }
  size_t SaltSize() const override { return std::max<size_t>(key_.size(), 16); }

 private:
  Result<aead::AeadPtr> Derive(Bytes salt) const {
    std::byte sub[64];
    Subkey(key_, salt, MutBytes(sub, key_.size()));
    auto a = make_(Bytes(sub, key_.size()));
    std::memset(sub, 0, sizeof sub);
    return a;
  }
  std::vector<std::byte> key_;
  AeadMaker make_;
};

EVP_KDF* Hkdf() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return k;
}

}  // namespace

Error KeySizeError(size_t need) { return Error::Format("key size error: need {} bytes", need); }

void Subkey(Bytes master, Bytes salt, MutBytes out) {
  static const char info[] = "ss-subkey";
  EVP_KDF_CTX* k = EVP_KDF_CTX_new(Hkdf());
  if (!k) Fatal("shadowsocks: HKDF unavailable");
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::byte*>(master.data()), master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::byte*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), sizeof info - 1),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(k, reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1)
    Fatal("shadowsocks: HKDF failed");
  EVP_KDF_CTX_free(k);
}

Result<CipherPtr> NewCipher(Bytes master, AeadMaker make) {
  // The maker's key checks hold for the master key as for every subkey.
  auto probe = make(master);
  if (!probe) return Fail(probe.error());
  return CipherPtr(std::make_shared<MasterCipher>(master, make));
}

Result<CipherPtr> AESGCM(Bytes key) { return NewCipher(key, aead::NewAESGCM); }
Result<CipherPtr> AESCCM(Bytes key) { return NewCipher(key, aead::NewAESCCM); }
Result<CipherPtr> Chacha20Poly1305(Bytes key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return NewCipher(key, aead::NewChaCha20Poly1305);
}
Result<CipherPtr> XChacha20Poly1305(Bytes key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return NewCipher(key, aead::NewXChaCha20Poly1305);
}
Result<CipherPtr> Chacha8Poly1305(Bytes key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return NewCipher(key, aead::NewChaCha8Poly1305);
}
Result<CipherPtr> XChacha8Poly1305(Bytes key) { return XChacha20Poly1305(key); }

// --- stream -----------------------------------------------------------------

Task<Result<>> Conn::OpenReader() {
  if (r_.Keyed()) co_return Ok();
  std::vector<std::byte> salt(cipher_->SaltSize());
  auto rr = co_await r_.ReadRaw(*conn_, salt);
  if (!rr) co_return Fail(rr.error());
  auto a = cipher_->Decrypter(salt);
  if (!a) co_return Fail(a.error());
  r_.Keys(aead::Sealer(std::move(*a)), std::make_unique<aead::SealedLength>());
  read_salt_ = std::move(salt);
  salt_unchecked_ = bool(salt_check_);
  co_return Ok();
}

Task<Result<size_t>> Conn::Read(net::MutableBytes buf) {
  if (replayed_) co_return Fail(ErrReplayedSalt);
  if (!r_.Keyed()) {
    auto o = co_await OpenReader();
    if (!o) co_return Fail(o.error());
  }
  auto r = co_await r_.Read(*conn_, buf);
  if (salt_unchecked_ && (r || r.error().Is(aead::ErrZeroChunk))) {
    // The first chunk opened, so the peer holds the key: only now may its
    // salt enter the filter, or a prober's junk would push real ones out.
    salt_unchecked_ = false;
    if (!salt_check_(read_salt_)) {
      replayed_ = true;
      if (r && *r) std::memset(buf.data(), 0, *r);
      co_return Fail(ErrReplayedSalt);
    }
  }
  co_return r;
}

Task<Result<>> Conn::WaitReadable() {
  if (replayed_ || r_.Ready()) co_return Ok();
  co_return co_await conn_->WaitReadable();
}

Result<> Conn::OpenWriter() {
  if (w_.Keyed()) return Ok();
  std::vector<std::byte> salt(cipher_->SaltSize());
  aead::RandomBytes(salt);
  NIMBRA_TRY(auto a, cipher_->Encrypter(salt));
  w_.Keys(aead::Sealer(std::move(a)), std::make_unique<aead::SealedLength>());
  // The salt leaves with the first chunk, in the same write.
  w_.Prefix(salt);
  write_salt_ = std::move(salt);
  return Ok();
}

Task<Result<size_t>> Conn::Write(net::ConstBytes buf) {
  auto o = OpenWriter();
  if (!o) co_return Fail(o.error());
  if (buf.empty()) {
    auto z = co_await w_.WriteZero(*conn_, false);
    if (!z) co_return Fail(z.error());
    co_return 0;
  }
  co_return co_await w_.Write(*conn_, buf);
}

// --- datagrams ----------------------------------------------------------------

Result<Bytes> Pack(MutBytes dst, Bytes plain, const Cipher& c) {
  const size_t ss = c.SaltSize();
  if (dst.size() < ss + plain.size() + 16) return Fail(ErrShortBuffer);
  aead::RandomBytes(dst.first(ss));
  NIMBRA_TRY(auto a, c.Encrypter(dst.first(ss)));
  std::byte nonce[32] = {};
  NIMBRA_TRY_VOID(a->Seal(Bytes(nonce, a->NonceSize()), plain, dst.data() + ss));
  return Bytes(dst.data(), ss + plain.size() + a->Overhead());
}

Result<MutBytes> Unpack(MutBytes dst, Bytes pkt, const Cipher& c) {
  const size_t ss = c.SaltSize();
  if (pkt.size() < ss) return Fail(ErrShortPacket);
  NIMBRA_TRY(auto a, c.Decrypter(pkt.first(ss)));
  if (pkt.size() < ss + a->Overhead()) return Fail(ErrShortPacket);
  size_t n = pkt.size() - ss - a->Overhead();
  if (dst.size() < n) return Fail(ErrShortBuffer);
  std::byte nonce[32] = {};
  NIMBRA_TRY_VOID(a->Open(Bytes(nonce, a->NonceSize()), pkt.subspan(ss), dst.data()));
  return dst.first(n);
}

Task<Result<size_t>> PacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  pool::Buffer b(pool::kMaxSize);
  auto p = Pack(b.Storage(), buf, *cipher_);
  if (!p) co_return Fail(p.error());
  auto w = co_await pc_->WriteTo(*p, to);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(net::MutableBytes buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  const size_t ss = cipher_->SaltSize();
  auto u = Unpack(buf.subspan(std::min(ss, buf.size())), net::ConstBytes(buf.data(), r->n), *cipher_);
  if (!u) co_return Fail(u.error());
  if (!u->empty()) std::memmove(buf.data(), u->data(), u->size());
  co_return net::ReadFromResult{u->size(), r->from};
}

Task<Result<net::LentPacket>> PacketConn::WaitReadFrom() {
  auto r = co_await pc_->WaitReadFrom();
  if (!r) co_return Fail(r.error());
  auto content = r->buffer.Content();
  const size_t ss = cipher_->SaltSize();
  if (content.size() < ss) co_return Fail(ErrShortPacket);
  auto u = Unpack(content.subspan(ss), content, *cipher_);
  if (!u) co_return Fail(u.error());
  r->buffer.Advance(ss);
  r->buffer.Truncate(u->size());
  co_return std::move(*r);
}

}  // namespace nimbra::shadowaead
