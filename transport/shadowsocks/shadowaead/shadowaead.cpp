/*
 * Turns one master key into a fresh AEAD per salt and uses it to seal a byte stream or single
 * datagrams. NewCipher wraps a key and a maker in a MasterCipher, whose Derive runs Subkey and
 * hands the result to the maker. Conn keys each direction on first use: Write draws a salt that
 * travels ahead of the chunks, while Read takes the peer's salt first and puts it to the salt
 * check once a chunk has opened. PacketConn keeps no such state, because Pack and Unpack derive an
 * AEAD from the salt in each packet.
 */
#include "transport/shadowsocks/shadowaead/shadowaead.h"

#include <cstring>

#include <initializer_list>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace nimbra::shadowaead {
namespace {

class MasterCipher final : public Cipher {
 public:
  MasterCipher(Bytes key, AeadMaker make) : key_(key.begin(), key.end()), make_(make) {}
  Result<aead::AeadPtr> Encrypter(Bytes salt) const override { return Derive(salt); }
  Result<aead::AeadPtr> Decrypter(Bytes salt) const override { return Derive(salt); }
  size_t KeySize() const override { return key_.size(); }
  // A 32-byte key gives a 32-byte salt, while a key under 16 bytes still gets a 16-byte one.
  size_t SaltSize() const override { return std::max<size_t>(key_.size(), 16); }

 private:
  // Both directions derive alike, so equal salts give equal subkeys. The buffer bounds the master
  // key at 64 bytes, and a maker must not accept a longer one.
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

// HMAC-SHA1 spelled out over one digest context per thread: every stream
// derives two subkeys, and the generic KDF object costs several times the
// hashing itself (a context, a digest looked up by name, parameter
// parsing) on the path of each new connection.
class Sha1Hmac {
 public:
  static constexpr size_t kBlock = 64;
  static constexpr size_t kSize = 20;

  Sha1Hmac() : md_(Sha1()), ctx_(EVP_MD_CTX_new()) {
    if (!md_ || !ctx_) Fatal("shadowsocks: SHA-1 unavailable");
  }
  ~Sha1Hmac() { EVP_MD_CTX_free(ctx_); }
  Sha1Hmac(const Sha1Hmac&) = delete;
  Sha1Hmac& operator=(const Sha1Hmac&) = delete;

  // out (kSize bytes) = HMAC(key, the parts one after another).
  void Mac(Bytes key, std::initializer_list<Bytes> parts, std::byte* out) {
    unsigned char inner[kSize];
    if (key.size() > kBlock) {
      // A key longer than a block is its digest (no method's salt is).
      Begin();
      Update(key.data(), key.size());
      End(inner);
      // The key now views inner, so it has to be mixed into pad before the later End(inner)
      // overwrites it.
      key = Bytes(reinterpret_cast<const std::byte*>(inner), kSize);
    }
    unsigned char pad[kBlock];
    std::memset(pad, 0x36, sizeof pad);
    for (size_t i = 0; i < key.size(); ++i) pad[i] ^= static_cast<unsigned char>(key[i]);
    Begin();
    Update(pad, sizeof pad);
    for (Bytes p : parts) Update(p.data(), p.size());
    End(inner);
    // The pad holds key ^ 0x36. XOR with 0x36 ^ 0x5c = 0x6a turns it into key ^ 0x5c, the outer
    // pad, without touching the key again.
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    Begin();
    Update(pad, sizeof pad);
    Update(inner, sizeof inner);
    // The result is written after all parts have been hashed, so out may overlap a part. Subkey
    // relies on this when it passes t as both the previous block and the output.
    End(reinterpret_cast<unsigned char*>(out));
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
  }

 private:
  static const EVP_MD* Sha1() {
    // Fetched once for the process and shared by the contexts of all threads, so the costly lookup
    // by name is not repeated.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
  }
  void Begin() {
    if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) Fatal("shadowsocks: SHA-1 failed");
  }
  void Update(const void* p, size_t n) {
    if (n && EVP_DigestUpdate(ctx_, p, n) != 1) Fatal("shadowsocks: SHA-1 failed");
  }
  void End(unsigned char* out) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, out, &n) != 1 || n != kSize) Fatal("shadowsocks: SHA-1 failed");
  }

  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

Error KeySizeError(size_t need) { return Error::Format("key size error: need {} bytes", need); }

void Subkey(Bytes master, Bytes salt, MutBytes out) {
  static constexpr std::string_view kInfo = "ss-subkey";
  // One context per thread needs no lock. Subkey is no coroutine, so no other task can use the
  // context halfway through.
  thread_local Sha1Hmac hmac;
  // Extract: the salt keys the MAC over the master key.
  std::byte prk[Sha1Hmac::kSize];
  hmac.Mac(salt, {master}, prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i), cut to the length.
  const Bytes info(reinterpret_cast<const std::byte*>(kInfo.data()), kInfo.size());
  std::byte t[Sha1Hmac::kSize];
  size_t done = 0;
  // A 32-byte key takes two rounds, 20 bytes from T(1) and 12 from T(2). A 16-byte key takes one,
  // cut to 16. The first round has no previous block, hence the empty prev while done is 0.
  for (std::byte counter{1}; done < out.size(); counter = std::byte(std::to_integer<int>(counter) + 1)) {
    const Bytes prev = done ? Bytes(t, sizeof t) : Bytes();
    hmac.Mac(Bytes(prk, sizeof prk), {prev, info, Bytes(&counter, 1)}, t);
    const size_t n = std::min(sizeof t, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
}

// Building one AEAD from the master key makes a bad key length fail here, at setup, and not at the
// first connection.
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
  // Decided once, when the salt arrives: a check installed later is not run for this connection,
  // so SetSaltCheck has to come before the first read.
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
  // A zero chunk counts as well, since it too had to open under the derived key. Any other error
  // leaves the salt unchecked and out of the filter.
  if (salt_unchecked_ && (r || r.error().Is(aead::ErrZeroChunk))) {
    // The first chunk opened, so the peer holds the key: only now may its
    // salt enter the filter, or a prober's junk would push real ones out.
    salt_unchecked_ = false;
    if (!salt_check_(read_salt_)) {
      replayed_ = true;
      // The chunk is already decrypted into the caller's buffer, so it is wiped before the refusal
      // is returned.
      if (r && *r) std::memset(buf.data(), 0, *r);
      co_return Fail(ErrReplayedSalt);
    }
  }
  co_return r;
}

Task<Result<>> Conn::WaitReadable() {
  // A refused connection reports ready, so that the caller goes on to Read and gets the error
  // instead of waiting on the socket.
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
  // Comes after Encrypter and Prefix have used the salt, because the move takes the local vector's
  // storage away.
  write_salt_ = std::move(salt);
  return Ok();
}

Task<Result<size_t>> Conn::Write(net::ConstBytes buf) {
  auto o = OpenWriter();
  if (!o) co_return Fail(o.error());
  // The writer is opened before this test, so an empty first Write still sends the salt, with the
  // zero chunk behind it.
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
  // The tag is counted as 16 bytes before the AEAD exists. A 32-byte salt and 100 bytes of
  // plaintext need 148.
  if (dst.size() < ss + plain.size() + 16) return Fail(ErrShortBuffer);
  aead::RandomBytes(dst.first(ss));
  NIMBRA_TRY(auto a, c.Encrypter(dst.first(ss)));
  // A zero nonce serves every packet because the random salt gives each its own subkey, which
  // seals just once.
  std::byte nonce[32] = {};
  NIMBRA_TRY_VOID(a->Seal(Bytes(nonce, a->NonceSize()), plain, dst.data() + ss));
  return Bytes(dst.data(), ss + plain.size() + a->Overhead());
}

Result<MutBytes> Unpack(MutBytes dst, Bytes pkt, const Cipher& c) {
  const size_t ss = c.SaltSize();
  if (pkt.size() < ss) return Fail(ErrShortPacket);
  NIMBRA_TRY(auto a, c.Decrypter(pkt.first(ss)));
  // Checked apart from the salt length because the overhead is known only once the AEAD exists.
  // Without it the subtraction below would wrap to a huge size.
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
  // Reports the plaintext length, as the caller knows nothing of the salt and tag added on the
  // wire.
  co_return buf.size();
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(net::MutableBytes buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  const size_t ss = cipher_->SaltSize();
  // Opens the payload where it lies, behind the salt. The min keeps subspan in range when buf is
  // shorter than a salt, and Unpack then reports the error.
  auto u = Unpack(buf.subspan(std::min(ss, buf.size())), net::ConstBytes(buf.data(), r->n), *cipher_);
  if (!u) co_return Fail(u.error());
  // The plaintext moves from behind the salt to the front. The two ranges can overlap, so memcpy
  // would not do.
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
  // Advance drops the salt and Truncate then drops the tag. The order matters, since the plaintext
  // length is counted from behind the salt.
  r->buffer.Advance(ss);
  r->buffer.Truncate(u->size());
  co_return std::move(*r);
}

}  // namespace nimbra::shadowaead
