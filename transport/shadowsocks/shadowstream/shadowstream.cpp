/*
 * Encrypts streams and datagrams with stream ciphers, putting an IV in front of ciphertext as long
 * as the plaintext. A Cipher holds the master key and builds a Stream per IV, and the Stream
 * carries its keystream position from one XOR to the next. Conn therefore keeps one Stream per
 * direction, made at the first Read or Write, and passes bytes through it in wire order.
 * PacketConn makes a new Stream for each packet from that packet's IV, through Pack and
 * UnpackInplace.
 */
#include "transport/shadowsocks/shadowstream/shadowstream.h"

#include <array>
#include <cstring>

#include <openssl/evp.h>

#include "common/aead/chacha.h"

namespace nimbra::shadowstream {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* U(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

// Owns the context it is given. The context keeps its place in the keystream between calls, so a
// message may be split into pieces of any size, but no piece may be skipped or reordered.
class EvpStream final : public Stream {
 public:
  explicit EvpStream(EVP_CIPHER_CTX* c) : c_(c) {}
  void XOR(Bytes in, std::byte* out) override {
    int l = 0;
    if (!in.empty() && EVP_CipherUpdate(c_.get(), U(out), &l, U(in.data()), static_cast<int>(in.size())) != 1)
      Fatal("shadowstream: cipher update failed");
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c_;
};

// Null for an unsupported key length, which NewAes uses as its key check before a cipher is built.
const EVP_CIPHER* Aes(size_t n, bool cfb) {
  switch (n) {
    case 16: return cfb ? EVP_aes_128_cfb128() : EVP_aes_128_ctr();
    case 24: return cfb ? EVP_aes_192_cfb128() : EVP_aes_192_ctr();
    case 32: return cfb ? EVP_aes_256_cfb128() : EVP_aes_256_ctr();
    default: return nullptr;
  }
}

class AesCipher final : public Cipher {
 public:
  AesCipher(Bytes key, bool cfb) : key_(key.begin(), key.end()), cfb_(cfb) {}
  Result<StreamPtr> Encrypter(Bytes iv) const override { return Make(iv, true); }
  // CTR is its own inverse; CFB decrypts differently.
  Result<StreamPtr> Decrypter(Bytes iv) const override { return Make(iv, !cfb_); }
  size_t IVSize() const override { return 16; }
  size_t KeySize() const override { return key_.size(); }

 private:
  Result<StreamPtr> Make(Bytes iv, bool enc) const {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The IV must hold 16 bytes, as OpenSSL takes a bare pointer and no length. Freeing a null
    // context does nothing, so one branch covers both failures.
    if (!c || EVP_CipherInit_ex(c, Aes(key_.size(), cfb_), nullptr, U(key_.data()), U(iv.data()), enc) != 1) {
      EVP_CIPHER_CTX_free(c);
      return Fail(aead::ErrCrypto);
    }
    return StreamPtr(std::make_unique<EvpStream>(c));
  }
  std::vector<std::byte> key_;
  bool cfb_;
};

// RC4 with the per-IV key MD5(master key || IV).
class Rc4Stream final : public Stream {
 public:
  // Key schedule: starts from the identity permutation and shuffles it by the key. The uint8_t
  // casts give the arithmetic modulo 256 that RC4 needs.
  explicit Rc4Stream(const unsigned char key[16]) {
    for (int i = 0; i < 256; ++i) s_[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
      j = static_cast<uint8_t>(j + s_[i] + key[i % 16]);
      std::swap(s_[i], s_[j]);
    }
  }
  void XOR(Bytes in, std::byte* out) override {
    for (size_t k = 0; k < in.size(); ++k) {
      i_ = static_cast<uint8_t>(i_ + 1);
      j_ = static_cast<uint8_t>(j_ + s_[i_]);
      std::swap(s_[i_], s_[j_]);
      // Reads in[k] before writing out[k], so in and out may be the same buffer, as Conn::Read and
      // UnpackInplace require.
      out[k] = in[k] ^ std::byte(s_[static_cast<uint8_t>(s_[i_] + s_[j_])]);
    }
  }

 private:
  std::array<uint8_t, 256> s_{};
  uint8_t i_ = 0, j_ = 0;
};

class Rc4Md5Cipher final : public Cipher {
 public:
  // Takes a key of any length, since Make hashes it together with the IV down to the 16 bytes RC4
  // is given.
  explicit Rc4Md5Cipher(Bytes key) : key_(key.begin(), key.end()) {}
  Result<StreamPtr> Encrypter(Bytes iv) const override { return Make(iv); }
  Result<StreamPtr> Decrypter(Bytes iv) const override { return Make(iv); }
  size_t IVSize() const override { return 16; }
  size_t KeySize() const override { return key_.size(); }

 private:
  // RC4 has no IV input of its own. Hashing the IV into the key is what gives each connection or
  // packet a different keystream.
  Result<StreamPtr> Make(Bytes iv) const {
    std::vector<std::byte> m(key_);
    m.insert(m.end(), iv.begin(), iv.end());
    unsigned char k[16];
    unsigned int n = 0;
    if (EVP_Digest(m.data(), m.size(), k, &n, EVP_md5(), nullptr) != 1) return Fail(aead::ErrCrypto);
    return StreamPtr(std::make_unique<Rc4Stream>(k));
  }
  std::vector<std::byte> key_;
};

class ChaChaStreamAdapter final : public Stream {
 public:
  ChaChaStreamAdapter(std::span<const std::byte, 32> key, Bytes nonce) : s_(key, nonce, 20, 0) {}
  void XOR(Bytes in, std::byte* out) override { s_.XOR(in, out); }

 private:
  aead::ChaChaStream s_;
};

// ChaCha20 with an 8-byte IV (64-bit counter), a 12-byte IV (RFC 8439, the
// 32-bit counter wraps), or a 24-byte IV (XChaCha20).
class ChaChaCipher final : public Cipher {
 public:
  // Copies 32 bytes without looking at the length, so NewChaCha must have checked the key first.
  ChaChaCipher(Bytes key, size_t iv) : iv_(iv) { std::memcpy(key_.data(), key.data(), 32); }
  Result<StreamPtr> Encrypter(Bytes iv) const override { return Make(iv); }
  Result<StreamPtr> Decrypter(Bytes iv) const override { return Make(iv); }
  size_t IVSize() const override { return iv_; }
  size_t KeySize() const override { return 32; }

 private:
  Result<StreamPtr> Make(Bytes iv) const {
    // The first 16 IV bytes and the key yield a subkey, and the last 8 serve as the nonce under
    // it. Shorter IVs are used whole with the master key.
    if (iv_ == 24) {
      auto sub = aead::HChaCha20(key_, std::span<const std::byte, 16>(iv.data(), 16));
      return StreamPtr(std::make_unique<ChaChaStreamAdapter>(sub, iv.subspan(16, 8)));
    }
    return StreamPtr(std::make_unique<ChaChaStreamAdapter>(key_, iv.first(iv_)));
  }
  std::array<std::byte, 32> key_{};
  size_t iv_;
};

Result<CipherPtr> NewAes(Bytes key, bool cfb) {
  if (!Aes(key.size(), cfb)) return Fail(Error(aead::ErrKeySize, fmt::format("crypto/aes: invalid key size {}", key.size())));
  return CipherPtr(std::make_shared<AesCipher>(key, cfb));
}

Result<CipherPtr> NewChaCha(Bytes key, size_t iv) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return CipherPtr(std::make_shared<ChaChaCipher>(key, iv));
}

// The least payload room Write asks for in its buffer, however small the data.
constexpr size_t kPiece = 2048;

}  // namespace

Error KeySizeError(size_t need) { return Error::Format("key size error: need {} bytes", need); }

Result<CipherPtr> AESCTR(Bytes key) { return NewAes(key, false); }
Result<CipherPtr> AESCFB(Bytes key) { return NewAes(key, true); }
StreamPtr NewRC4(Bytes key16) {
  // Ends the process instead of returning an error, so callers must have settled the key length
  // beforehand.
  if (key16.size() != 16) Fatal("rc4: key must be 16 bytes");
  return std::make_unique<Rc4Stream>(reinterpret_cast<const unsigned char*>(key16.data()));
}

Result<CipherPtr> RC4MD5(Bytes key) { return CipherPtr(std::make_shared<Rc4Md5Cipher>(key)); }
Result<CipherPtr> ChaCha20(Bytes key) { return NewChaCha(key, 8); }
Result<CipherPtr> Chacha20IETF(Bytes key) { return NewChaCha(key, 12); }
Result<CipherPtr> Xchacha20(Bytes key) { return NewChaCha(key, 24); }

// Drawn once and kept, so a caller may ask for the IV before the first Write and that Write will
// send the same one.
const std::vector<std::byte>& Conn::ObtainWriteIV() {
  if (write_iv_.empty()) {
    write_iv_.resize(cipher_->IVSize());
    aead::RandomBytes(write_iv_);
  }
  return write_iv_;
}

Task<Result<std::vector<std::byte>>> Conn::ObtainReadIV() {
  if (read_iv_.empty()) {
    std::vector<std::byte> iv(cipher_->IVSize());
    auto r = co_await net::ReadFull(*conn_, iv);
    if (!r) co_return Fail(r.error());
    // Stored only after the whole IV has arrived, so a non-empty read_iv_ means a complete one.
    read_iv_ = std::move(iv);
  }
  co_return read_iv_;
}

Task<Result<size_t>> Conn::Read(net::MutableBytes buf) {
  if (!r_) {
    auto iv = co_await ObtainReadIV();
    if (!iv) co_return Fail(iv.error());
    auto s = cipher_->Decrypter(*iv);
    if (!s) co_return Fail(s.error());
    r_ = std::move(*s);
  }
  auto n = co_await conn_->Read(buf);
  if (!n) co_return Fail(n.error());
  // Decrypts in place exactly the bytes received, however few, which keeps the keystream in step
  // with the wire. A read of 0 bytes leaves it where it was.
  r_->XOR(net::ConstBytes(buf.data(), *n), buf.data());
  co_return *n;
}

Task<Result<size_t>> Conn::Write(net::ConstBytes buf) {
  // The IV goes out with the first bytes, in the same write.
  size_t head = 0;
  if (!w_) {
    const auto& iv = ObtainWriteIV();
    auto s = cipher_->Encrypter(iv);
    if (!s) co_return Fail(s.error());
    w_ = std::move(*s);
    // Nonzero only in the call that creates the stream, so later writes carry no IV.
    head = iv.size();
  }
  // With a 16-byte IV, a first write of 100 bytes asks for 16 + 2048 = 2064 bytes. Larger data is
  // capped at kMaxSize and goes out in several rounds.
  pool::Buffer b(std::min<size_t>(pool::kMaxSize, head + std::max(buf.size(), kPiece)));
  size_t off = 0;
  bool first = true;
  // The first flag forces one round even for an empty buf, so an empty first Write still sends the
  // IV.
  while (first || off < buf.size()) {
    b.Reset();
    if (first && head) b.Write(write_iv_);
    first = false;
    // In the first round the IV has already taken part of the buffer, so less payload fits than in
    // later rounds.
    size_t n = std::min(buf.size() - off, b.Cap() - b.Len());
    // Encrypts into the pooled buffer, leaving the caller's data unchanged.
    w_->XOR(buf.subspan(off, n), b.Free().data());
    b.Extend(n);
    auto w = co_await conn_->Write(b.Content());
    if (!w) co_return Fail(w.error());
    off += n;
  }
  co_return buf.size();
}

Result<Bytes> Pack(MutBytes dst, Bytes plain, const Cipher& c) {
  const size_t iv = c.IVSize();
  // There is no tag, so a 16-byte IV and 100 bytes of plaintext need exactly 116.
  if (dst.size() < iv + plain.size()) return Fail(ErrShortBuffer);
  aead::RandomBytes(dst.first(iv));
  NIMBRA_TRY(auto s, c.Encrypter(dst.first(iv)));
  s->XOR(plain, dst.data() + iv);
  return Bytes(dst.data(), iv + plain.size());
}

// Returns a view into pkt, valid only as long as that memory is. A packet of just an IV gives an
// empty body, and a shorter one is an error.
Result<MutBytes> UnpackInplace(MutBytes pkt, const Cipher& c) {
  const size_t iv = c.IVSize();
  if (pkt.size() < iv) return Fail(ErrShortPacket);
  NIMBRA_TRY(auto s, c.Decrypter(pkt.first(iv)));
  auto body = pkt.subspan(iv);
  s->XOR(body, body.data());
  return body;
}

Task<Result<size_t>> PacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  pool::Buffer b(pool::kMaxSize);
  // Plaintext that does not fit the pooled buffer along with its IV fails with ErrShortBuffer and
  // nothing is sent.
  auto p = Pack(b.Storage(), buf, *cipher_);
  if (!p) co_return Fail(p.error());
  auto w = co_await pc_->WriteTo(*p, to);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(net::MutableBytes buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  auto u = UnpackInplace(buf.first(r->n), *cipher_);
  if (!u) co_return Fail(u.error());
  // Closes the gap left by the IV, so that the caller finds the plaintext at the start of buf. The
  // ranges may overlap, hence memmove.
  if (!u->empty()) std::memmove(buf.data(), u->data(), u->size());
  co_return net::ReadFromResult{u->size(), r->from};
}

Task<Result<net::LentPacket>> PacketConn::WaitReadFrom() {
  auto r = co_await pc_->WaitReadFrom();
  if (!r) co_return Fail(r.error());
  auto u = UnpackInplace(r->buffer.Content(), *cipher_);
  if (!u) co_return Fail(u.error());
  // Skipping the IV is enough: with no tag behind it, the plaintext runs to the end of the lent
  // buffer.
  r->buffer.Advance(cipher_->IVSize());
  co_return std::move(*r);
}

}  // namespace nimbra::shadowstream
