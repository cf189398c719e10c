/*
 * Builds and reads the two messages of WireGuard's Noise IKpsk2 handshake, and supplies the
 * hashing, key derivation, key agreement and sealing they rest on. CreateInitiation starts a
 * HandshakeState that ConsumeResponse later continues; on the other side ConsumeInitiation fills
 * one that CreateResponse finishes. Both ends feed identical bytes in identical order into a
 * chaining key and a running hash, so a step moved on one side makes the next sealed field fail to
 * open. The shared state is limited to algorithm handles made on first use and cipher contexts
 * kept per thread.
 */
#include "transport/wireguard/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "common/errors/error.h"

namespace nimbra::wireguard {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// Both overloads return views that own nothing, so the string or key must outlive the result.
Bytes B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
Bytes B(const Key& k) { return {k.data(), k.size()}; }

// The fetch searches OpenSSL's providers and is slow, so it runs once; a function-local static
// makes that first call thread-safe. The handle is kept for the life of the process.
const EVP_MD* Blake2s() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!m) Fatal("OpenSSL lacks BLAKE2S-256");
    return m;
  }();
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!m) Fatal("OpenSSL lacks BLAKE2SMAC");
    return m;
  }();
  return mac;
}

// The initial chaining key and hash, the same for every handshake.
const std::pair<Key, Key>& Initial() {
  static const std::pair<Key, Key> v = [] {
    Key ck = Hash({B(kConstruction)});
    // No peer's key goes in here, which is why the pair can be cached; the responder's public key
    // is mixed in by each side afterwards.
    Key h = Hash({B(ck), B(kIdentifier)});
    return std::make_pair(ck, h);
  }();
  return v;
}

// Computes h = Hash(h || data). The result is a new Key, so h is still intact while it is being
// read.
void MixHash(Key& h, Bytes data) { h = Hash({B(h), data}); }

// A key from the ephemeral handshake state that must not linger.
struct Wipe {
  // Holds a pointer, so it must be declared after its key: destructors run in reverse order, and
  // the key is still alive when it is cleared. Early returns are covered too.
  Key* k;
  ~Wipe() { sodium_memzero(k->data(), k->size()); }
};

// libsodium chooses its vector code (AVX2 ChaCha20, SIMD Poly1305 and
// X25519) in sodium_init; without it every message is sealed and opened by
// the portable code, at well under half the speed.
void UseSodium() {
  // sodium_init returns 1 when the library was already initialised, which also counts as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) Fatal("libsodium did not initialise");
}

// Reads all bytes without stopping early, so the time taken does not tell where a secret first
// differs from zero.
bool IsZero(Bytes b) {
  uint8_t acc = 0;
  for (auto c : b) acc |= c;
  return acc == 0;
}

}  // namespace

// The parts are joined with no lengths or separators, so {"ab", "c"} and {"a", "bc"} hash alike;
// callers must keep the split unambiguous by using parts of fixed size.
Key Hash(std::initializer_list<Bytes> parts) {
  Key out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, Blake2s(), nullptr) != 1) Fatal("BLAKE2s init");
  for (auto p : parts)
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac KeyedMac(Bytes key, Bytes data) {
  Mac out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  size_t size = out.size();
  // BLAKE2 mixes the output length into its initial state, so the size has to be set before init;
  // cutting a 32-byte MAC short would give different bytes.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) Fatal("BLAKE2s MAC init");
  if (!data.empty()) EVP_MAC_update(ctx, data.data(), data.size());
  size_t n = 0;
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

// This is the HMAC construction, not BLAKE2s's own keyed mode used by KeyedMac; the two give
// different results and cannot be swapped. The inner hash is streamed here, the outer one goes
// through Hash.
Key Hmac(Bytes key, std::initializer_list<Bytes> data) {
  // Keys here are at most 32 bytes, under the 64-byte block.
  std::array<uint8_t, 64> ipad{}, opad{};
  std::memcpy(ipad.data(), key.data(), key.size());
  std::memcpy(opad.data(), key.data(), key.size());
  for (auto& c : ipad) c ^= 0x36;
  for (auto& c : opad) c ^= 0x5c;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, Blake2s(), nullptr) != 1) Fatal("BLAKE2s init");
  EVP_DigestUpdate(ctx, ipad.data(), ipad.size());
  for (auto p : data)
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  Key inner{};
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, inner.data(), &n);
  EVP_MD_CTX_free(ctx);
  Key out = Hash({Bytes(opad.data(), opad.size()), B(inner)});
  sodium_memzero(ipad.data(), ipad.size());
  sodium_memzero(opad.data(), opad.size());
  return out;
}

// HKDF: t0 = HMAC(ck, input), t1 = HMAC(t0, 1), t2 = HMAC(t0, t1 || 2), t3 = HMAC(t0, t2 || 3). ck
// and input are read only in the first step, so out1 may point at ck, as the handshake does. out1
// is required; out2 and out3 may be null.
void Kdf(const Key& ck, Bytes input, Key* out1, Key* out2, Key* out3) {
  Key t0 = Hmac(B(ck), {input});
  Wipe w{&t0};
  const uint8_t one = 1, two = 2, three = 3;
  Key t1 = Hmac(B(t0), {Bytes(&one, 1)});
  if (out2 || out3) {
    Key t2 = Hmac(B(t0), {B(t1), Bytes(&two, 1)});
    if (out3) *out3 = Hmac(B(t0), {B(t2), Bytes(&three, 1)});
    if (out2) *out2 = t2;
  }
  *out1 = t1;
}

Key PublicKey(const Key& priv) {
  Key pub{};
  UseSodium();
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

Key NewPrivateKey() {
  Key k{};
  randombytes_buf(k.data(), k.size());
  // Curve25519 clamping: the low three bits are cleared, the top bit is cleared and the next one
  // set. A last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

// An all-zero result comes from a public key of low order and would make the secret predictable,
// so it is an error. The result is secret and the caller has to wipe it.
Result<Key> DH(const Key& priv, const Key& pub) {
  Key out{};
  UseSodium();
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) != 0 || IsZero(B(out)))
    return Fail(ErrDH);
  return out;
}

Result<Key> KeyFromBase64(std::string_view b64) {
  Key k{};
  size_t n = 0;
  // No characters are ignored, so whitespace fails, and so does text that decodes to more or fewer
  // than 32 bytes. A valid key is 44 characters including one "=" of padding.
  if (sodium_base642bin(k.data(), k.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      n != k.size())
    return Fail(Error(ErrBadKey).WithText("illegal base64 data or wrong key length"));
  return k;
}

Result<Key> KeyFromHex(std::string_view hex) {
  Key k{};
  size_t n = 0;
  // Exactly 64 digits in either case; separators are refused because no ignore set is given.
  if (hex.size() != 64 || sodium_hex2bin(k.data(), k.size(), hex.data(), hex.size(), nullptr, &n, nullptr) != 0 ||
      n != k.size())
    return Fail(ErrBadKey);
  return k;
}

std::string KeyToHex(const Key& k) {
  char buf[65];
  sodium_bin2hex(buf, sizeof buf, k.data(), k.size());
  return std::string(buf, 64);
}

std::string KeyToBase64(const Key& k) {
  // The macro counts the terminating zero: 44 characters plus one, which is where the string
  // constructor stops.
  char buf[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(buf, sizeof buf, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(buf);
}

namespace {

// OpenSSL's ChaCha20-Poly1305 outruns libsodium's on a full packet (its
// vector code takes more blocks at once; about an eighth less time at 1380
// bytes) but costs more to set up (a sixth more at 600 bytes), so shorter
// messages (acknowledgements, keepalives, handshake fields) stay with
// libsodium. One context per thread and direction, keyed afresh for
// each message: no lock, and nothing to build per packet.
constexpr size_t kOpensslFrom = 1024;

// ctx stays null if OpenSSL lacks the cipher or refuses the setup; OpensslSeal and OpensslOpen
// test for that, so the caller falls back to libsodium. The direction is fixed at construction,
// hence separate instances for sealing and opening.
struct ThreadCipher {
  EVP_CIPHER_CTX* ctx = nullptr;
  explicit ThreadCipher(bool seal) {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
    if (ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, seal ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~ThreadCipher() { EVP_CIPHER_CTX_free(ctx); }
};

// Four zero bytes, then the 64-bit counter. A counter must never repeat under the same key, or the
// cipher's secrecy and the tag's protection are both lost.
void Nonce(uint8_t (&nonce)[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  Put64(nonce + 4, counter);
}

// False when OpenSSL could not take it (the caller seals with libsodium).
bool OpensslSeal(const Key& key, const uint8_t* nonce, Bytes in, uint8_t* out, Bytes ad) {
  thread_local ThreadCipher t(true);
  int n = 0, m = 0;
  // The null cipher argument keeps the one chosen in the constructor and replaces only key and
  // nonce. An update with a null output feeds the associated data, which must come before the
  // body. The tag goes directly behind the ciphertext.
  return t.ctx && EVP_CipherInit_ex(t.ctx, nullptr, nullptr, key.data(), nonce, 1) == 1 &&
         (ad.empty() || EVP_CipherUpdate(t.ctx, nullptr, &n, ad.data(), int(ad.size())) == 1) &&
         EVP_CipherUpdate(t.ctx, out, &n, in.data(), int(in.size())) == 1 &&
         EVP_CipherFinal_ex(t.ctx, out + n, &m) == 1 &&
         EVP_CIPHER_CTX_ctrl(t.ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + in.size()) == 1;
}

// 1: opened, 0: forged, -1: OpenSSL could not take it.
int OpensslOpen(const Key& key, const uint8_t* nonce, Bytes in, uint8_t* out, Bytes ad) {
  thread_local ThreadCipher t(false);
  // Needs at least kTagSize bytes of input, or the subtraction wraps; Open checks this first.
  const size_t body = in.size() - kTagSize;
  // The tag is set from a copy: out may alias in, and the body's
  // decryption must not overwrite it first.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + body, kTagSize);
  int n = 0, m = 0;
  if (!t.ctx || EVP_CipherInit_ex(t.ctx, nullptr, nullptr, key.data(), nonce, 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(t.ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(t.ctx, nullptr, &n, ad.data(), int(ad.size())) != 1) ||
      EVP_CipherUpdate(t.ctx, out, &n, in.data(), int(body)) != 1)
    return -1;
  // The tag is compared only here, after the body was written to out, so on 0 the contents of out
  // are unauthenticated and must not be used.
  return EVP_CipherFinal_ex(t.ctx, out + n, &m) == 1 ? 1 : 0;
}

}  // namespace

// Writes in.size() + kTagSize bytes, so an empty input still yields a tag. Both libraries produce
// the same standard format, so either one can open what the other sealed. A 1023-byte input goes
// to libsodium, a 1024-byte one to OpenSSL first.
void Seal(const Key& key, uint64_t counter, Bytes in, uint8_t* out, Bytes ad) {
  uint8_t nonce[12];
  Nonce(nonce, counter);
  if (in.size() >= kOpensslFrom && OpensslSeal(key, nonce, in, out, ad)) return;
  UseSodium();
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &n, in.data(), in.size(), ad.data(), ad.size(), nullptr, nonce,
                                            key.data());
}

bool Open(const Key& key, uint64_t counter, Bytes in, uint8_t* out, Bytes ad) {
  if (in.size() < kTagSize) return false;
  uint8_t nonce[12];
  Nonce(nonce, counter);
  // The input includes the tag, so the limit is raised by its size to switch at the same plaintext
  // length as Seal. A forged message returns false at once; only -1 goes on to libsodium.
  if (in.size() >= kOpensslFrom + kTagSize) {
    int r = OpensslOpen(key, nonce, in, out, ad);
    if (r >= 0) return r == 1;
  }
  UseSodium();
  unsigned long long n = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &n, nullptr, in.data(), in.size(), ad.data(), ad.size(),
                                                   nonce, key.data()) == 0;
}

// Eight bytes of seconds, then four of nanoseconds, both big-endian, so comparing two results byte
// by byte orders them by time. One second after the epoch gives 40 00 00 00 00 00 00 0b for the
// first part.
std::array<uint8_t, 12> Tai64nNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  uint64_t tai = 0x400000000000000aULL + static_cast<uint64_t>(secs.count());
  std::array<uint8_t, 12> t{};
  for (int i = 0; i < 8; i++) t[i] = uint8_t(tai >> (56 - 8 * i));
  auto ns = static_cast<uint32_t>(nanos);
  for (int i = 0; i < 4; i++) t[8 + i] = uint8_t(ns >> (24 - 8 * i));
  return t;
}

// Both derived keys depend only on the public key, so a sender who knows it can compute the mac1
// that CheckMac1 expects here.
StaticKeys StaticKeys::From(const Key& priv) {
  StaticKeys s;
  s.priv = priv;
  s.pub = PublicKey(priv);
  s.mac1_key = Hash({B(kLabelMac1), B(s.pub)});
  s.cookie_key = Hash({B(kLabelCookie), B(s.pub)});
  return s;
}

// The MAC keys come from the peer's public key, for messages sent to it. The static-static DH is
// done once here and reused by each handshake, so the result must be rebuilt when our private key
// changes. It fails if the peer's key yields no usable secret.
Result<PeerKeys> PeerKeys::From(const StaticKeys& self, const Key& peer_pub, const Key& psk) {
  PeerKeys p;
  p.pub = peer_pub;
  p.psk = psk;
  p.mac1_key = Hash({B(kLabelMac1), B(peer_pub)});
  p.cookie_key = Hash({B(kLabelCookie), B(peer_pub)});
  NIMBRA_TRY(p.precomputed, DH(self.priv, peer_pub));
  return p;
}

// A handshake message ends in mac1 and mac2, 16 bytes each. The length is not checked: msg must
// have at least 32 bytes.
Mac Mac1Of(Bytes msg) {
  Mac m{};
  std::memcpy(m.data(), msg.data() + msg.size() - 32, m.size());
  return m;
}

// mac1 covers everything before itself: in a 148-byte initiation it covers bytes 0 to 115 and sits
// at 116 to 131. The comparison takes constant time. mac2 is not looked at.
bool CheckMac1(const Key& mac1_key, Bytes msg) {
  if (msg.size() < 32) return false;
  Mac want = KeyedMac(B(mac1_key), msg.first(msg.size() - 32));
  return sodium_memcmp(want.data(), msg.data() + msg.size() - 32, want.size()) == 0;
}

namespace {

// Must run after all other fields are final. mac1 is written first because mac2 covers it as well;
// without a cookie mac2 is zero.
void SetMacs(const Key& mac1_key, std::span<uint8_t> msg, const Mac* cookie) {
  size_t n = msg.size();
  Mac m1 = KeyedMac(B(mac1_key), Bytes(msg.data(), n - 32));
  std::memcpy(msg.data() + n - 32, m1.data(), 16);
  if (cookie) {
    Mac m2 = KeyedMac(Bytes(cookie->data(), cookie->size()), Bytes(msg.data(), n - 16));
    std::memcpy(msg.data() + n - 16, m2.data(), 16);
  } else {
    std::memset(msg.data() + n - 16, 0, 16);
  }
}

// The response's key schedule, the same on both sides: the responder's
// ephemeral, the two DH results (wiped here), then the pre-shared key gives
// the key of the empty box.
void MixResponseKeys(HandshakeState& hs, const Key& eph, Key& ee, Key& se, const Key& psk, Key& k) {
  Kdf(hs.ck, B(eph), &hs.ck);
  MixHash(hs.h, B(eph));
  Wipe w1{&ee}, w2{&se};
  Kdf(hs.ck, B(ee), &hs.ck);
  Kdf(hs.ck, B(se), &hs.ck);
  Key tau{};
  Wipe w3{&tau};
  // The pre-shared key changes the chaining key, the hash (through tau) and the box key at once,
  // so ends with different pre-shared keys fail at the empty box.
  Kdf(hs.ck, B(psk), &hs.ck, &tau, &k);
  MixHash(hs.h, B(tau));
}

}  // namespace

// Layout: type at 0, our index at 4, ephemeral at 8, sealed static key at 40, sealed timestamp at
// 88, MACs at 116. hs is reset first and keeps the ephemeral private key that ConsumeResponse
// needs, so an earlier handshake in it is lost; after an error its contents are incomplete.
Result<> CreateInitiation(const StaticKeys& self, const PeerKeys& peer, uint32_t local_index, HandshakeState& hs,
                          std::span<uint8_t, kInitiationSize> out, const Mac* cookie, uint32_t type) {
  uint8_t* m = out.data();
  std::memset(m, 0, kInitiationSize);
  // The type lies under mac1, so it has to be final here and cannot be changed in the finished
  // message.
  Put32(m, type);
  Put32(m + 4, local_index);
  hs = {};
  hs.local_index = local_index;
  hs.ck = Initial().first;
  hs.h = Initial().second;
  MixHash(hs.h, B(peer.pub));
  hs.eph_priv = NewPrivateKey();
  hs.eph_pub = PublicKey(hs.eph_priv);
  std::memcpy(m + 8, hs.eph_pub.data(), 32);
  Kdf(hs.ck, B(hs.eph_pub), &hs.ck);
  MixHash(hs.h, B(hs.eph_pub));
  NIMBRA_TRY(auto es, DH(hs.eph_priv, peer.pub));
  Key k{};
  Wipe wk{&k}, wes{&es};
  Kdf(hs.ck, B(es), &hs.ck, &k);
  // Nonce 0 is used for both boxes, which is sound only because k is derived anew between them.
  // The running hash as associated data ties each box to everything before it.
  Seal(k, 0, B(self.pub), m + 40, B(hs.h));
  // The ciphertext is hashed, not the plaintext, so the receiver mixes in the very bytes it got.
  MixHash(hs.h, Bytes(m + 40, 48));
  Kdf(hs.ck, B(peer.precomputed), &hs.ck, &k);
  auto ts = Tai64nNow();
  Seal(k, 0, Bytes(ts.data(), ts.size()), m + 88, B(hs.h));
  MixHash(hs.h, Bytes(m + 88, 28));
  SetMacs(peer.mac1_key, out, cookie);
  return Ok();
}

Result<InitiationInfo> ConsumeInitiation(const StaticKeys& self, Bytes msg, HandshakeState& hs,
                                         const std::function<const PeerKeys*(const Key&)>& find_peer) {
  // mac1 is checked before any DH, so messages not made for our public key cost only one short
  // MAC.
  if (msg.size() != kInitiationSize || !CheckMac1(self.mac1_key, msg)) return Fail(ErrHandshake);
  const uint8_t* m = msg.data();
  // Works on a local state and copies it to hs at the end, so a rejected message leaves the
  // caller's state untouched.
  HandshakeState s{};
  s.remote_index = Get32(m + 4);
  s.ck = Initial().first;
  s.h = Initial().second;
  MixHash(s.h, B(self.pub));
  std::memcpy(s.remote_eph.data(), m + 8, 32);
  Kdf(s.ck, B(s.remote_eph), &s.ck);
  MixHash(s.h, B(s.remote_eph));
  NIMBRA_TRY(auto es, DH(self.priv, s.remote_eph));
  Key k{};
  Wipe wk{&k}, wes{&es};
  Kdf(s.ck, B(es), &s.ck, &k);
  InitiationInfo info;
  if (!Open(k, 0, Bytes(m + 40, 48), info.peer_pub.data(), B(s.h))) return Fail(ErrHandshake);
  MixHash(s.h, Bytes(m + 40, 48));
  // At this point the sender has only named a public key. Proof that it holds the private key
  // comes when the timestamp opens under the static-static secret, so find_peer should change
  // nothing on the strength of this call.
  const PeerKeys* peer = find_peer(info.peer_pub);
  if (!peer) return Fail(ErrHandshake);
  Kdf(s.ck, B(peer->precomputed), &s.ck, &k);
  if (!Open(k, 0, Bytes(m + 88, 28), info.timestamp.data(), B(s.h))) return Fail(ErrHandshake);
  MixHash(s.h, Bytes(m + 88, 28));
  hs = s;
  return info;
}

// Continues the hs that ConsumeInitiation filled: chaining key, hash, remote ephemeral and remote
// index must be present. It changes hs in place, so after an error the handshake cannot be
// resumed. Layout: type at 0, our index at 4, the initiator's at 8, ephemeral at 12, empty box at
// 44, MACs at 60.
Result<SessionKeys> CreateResponse(const PeerKeys& peer, uint32_t local_index, HandshakeState& hs,
                                   std::span<uint8_t, kResponseSize> out, const Mac* cookie, uint32_t type) {
  uint8_t* m = out.data();
  std::memset(m, 0, kResponseSize);
  Put32(m, type);
  Put32(m + 4, local_index);
  Put32(m + 8, hs.remote_index);
  hs.local_index = local_index;
  hs.eph_priv = NewPrivateKey();
  hs.eph_pub = PublicKey(hs.eph_priv);
  std::memcpy(m + 12, hs.eph_pub.data(), 32);
  NIMBRA_TRY(auto ee, DH(hs.eph_priv, hs.remote_eph));
  NIMBRA_TRY(auto se, DH(hs.eph_priv, peer.pub));
  Key k{};
  Wipe wk{&k};
  MixResponseKeys(hs, hs.eph_pub, ee, se, peer.psk, k);
  Seal(k, 0, {}, m + 44, B(hs.h));
  MixHash(hs.h, Bytes(m + 44, 16));
  SetMacs(peer.mac1_key, out, cookie);
  SessionKeys keys;
  // The first derived key carries traffic from initiator to responder, the second the reverse.
  // ConsumeResponse passes the same two outputs the other way round; both must change together.
  Kdf(hs.ck, {}, &keys.recv, &keys.send);
  sodium_memzero(hs.eph_priv.data(), 32);
  return keys;
}

Result<SessionKeys> ConsumeResponse(const StaticKeys& self, const PeerKeys& peer, Bytes msg, HandshakeState& hs) {
  if (msg.size() != kResponseSize || !CheckMac1(self.mac1_key, msg)) return Fail(ErrHandshake);
  const uint8_t* m = msg.data();
  if (Get32(m + 8) != hs.local_index) return Fail(ErrHandshake);
  // A copy, so a forged response does not spoil the pending handshake and the genuine one can
  // still complete it.
  HandshakeState s = hs;
  s.remote_index = Get32(m + 4);
  std::memcpy(s.remote_eph.data(), m + 12, 32);
  NIMBRA_TRY(auto ee, DH(s.eph_priv, s.remote_eph));
  // Equals the responder's DH of its ephemeral private key with our static public key, so only the
  // holder of our private key reaches the same secret.
  NIMBRA_TRY(auto se, DH(self.priv, s.remote_eph));
  Key k{};
  Wipe wk{&k};
  MixResponseKeys(s, s.remote_eph, ee, se, peer.psk, k);
  // The box holds no plaintext, only a tag; the array merely gives Open a valid pointer.
  uint8_t empty[1];
  if (!Open(k, 0, Bytes(m + 44, 16), empty, B(s.h))) return Fail(ErrHandshake);
  MixHash(s.h, Bytes(m + 44, 16));
  SessionKeys keys;
  Kdf(s.ck, {}, &keys.send, &keys.recv);
  sodium_memzero(hs.eph_priv.data(), 32);
  hs = s;
  return keys;
}

// The 24-byte nonce is at 8 and the sealed cookie, 16 bytes plus tag, at 32. The mac1 of our last
// message is the associated data, so a reply to any other message does not open. The cookie then
// serves as the mac2 key in SetMacs.
Result<Mac> ConsumeCookieReply(const PeerKeys& peer, Bytes msg, const Mac& last_mac1) {
  if (msg.size() != kCookieReplySize) return Fail(ErrHandshake);
  Mac cookie{};
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(cookie.data(), &n, nullptr, msg.data() + 32, 32,
                                                 last_mac1.data(), last_mac1.size(), msg.data() + 8,
                                                 peer.cookie_key.data()) != 0)
    return Fail(ErrHandshake);
  return cookie;
}

}  // namespace nimbra::wireguard
