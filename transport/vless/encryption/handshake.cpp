/*
 * Runs both sides of the key exchange and returns a CommonConn with its record keys set. The
 * client walks the server's key list to a shared key k, then seals under it either a stored ticket
 * (0-RTT) or fresh ML-KEM and X25519 public keys (1-RTT); the server follows the same walk with
 * its private keys. Both end with united_key_, the 64-byte forward-secret part followed by k. Each
 * Aead counts its calls, so the order of Seal on one side must match the order of Open on the
 * other. In both instances mu_ guards the ticket state, which the server purges by the minute.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "transport/shadowsocks/ss2022/blake3.h"
#include "transport/vless/encryption/encryption.h"

namespace nimbra::vless::encryption {

namespace {

constexpr size_t kIv = 16;
// A two-byte big-endian length and its 16-byte tag.
constexpr size_t kSealedLen = 18;
constexpr size_t kFsPublic = mlkem::kPublicKeySize + 32;      // 1216
constexpr size_t kServerKeys = mlkem::kCiphertextSize + 32;   // 1120
// iv, sealed length, sealed forward-secret keys: 1266 (the padding, its
// sealed length included, comes on top).
constexpr size_t kHelloFixed = kIv + kSealedLen + kFsPublic + kTag;

// Identifies a relay key: the client sends the hash of the next key in the list, and the server
// compares it with its own.
Key32 Hash32(Bytes b) {
  blake3::Hasher h;
  h.Update(std::as_bytes(b));
  Key32 out;
  h.Finalize(std::as_writable_bytes(std::span(out)));
  return out;
}

struct X25519Pair {
  Key32 priv, pub;
};

Result<Key32> X25519Public(const Key32& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!k) return Fail(Error::New("crypto/ecdh: invalid private key"));
  Key32 pub;
  size_t n = pub.size();
  const bool ok = EVP_PKEY_get_raw_public_key(k, pub.data(), &n) == 1;
  EVP_PKEY_free(k);
  if (!ok) return Fail(Error::New("crypto/ecdh: invalid private key"));
  return pub;
}

// Draws again until a public key can be derived, so callers get a matching pair and need no error
// path.
X25519Pair X25519Generate() {
  X25519Pair p;
  for (;;) {
    RAND_bytes(p.priv.data(), 32);
    if (auto pub = X25519Public(p.priv)) {
      p.pub = *pub;
      return p;
    }
  }
}

// Fails on an invalid public key and on the all-zero result.
Result<Key32> X25519(const Key32& priv, Bytes peer) {
  // OpenSSL is told 32 bytes below whatever the span holds, so another size has to stop here.
  if (peer.size() != 32) return Fail(Error::New("crypto/ecdh: invalid public key"));
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
  EVP_PKEY_CTX* ctx = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  Key32 out;
  size_t n = out.size();
  // The chain stops at the first failed step, so a null p or ctx is not used. The free functions
  // accept null, which lets every outcome share one cleanup.
  const bool ok = p && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, p) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(p);
  EVP_PKEY_free(k);
  if (!ok) return Fail(Error::New("crypto/ecdh: bad X25519 remote ECDH input: low order point"));
  return out;
}

// Chooses the client's cipher: AES-256-GCM where the CPU has instructions for both AES and its
// carry-less multiplication, ChaCha20-Poly1305 otherwise. The server is not told and finds out by
// trying.
bool HardwareAES() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

Task<void> Sleep(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(use_nothrow);
}

// The hello (or server hello) in the pieces of its padding schedule, with
// the gaps between them.
Task<Result<>> WritePieces(net::Conn& c, const uint8_t* data, const PaddingPlan& plan, size_t first_extra) {
  // The first piece also carries the handshake bytes. With one X25519 key first_extra is 32 + 1266
  // = 1298, so lengths {35, 200} and a gap of 50 ms write 1333 bytes, wait, then write 200. A zero
  // length writes nothing but its gap is still waited for. data must hold first_extra plus the sum
  // of the lengths.
  size_t off = 0;
  for (size_t i = 0; i < plan.lens.size(); ++i) {
    const size_t n = plan.lens[i] + (i == 0 ? first_extra : 0);
    if (n > 0) {
      auto w = co_await c.Write(std::as_bytes(std::span(data + off, n)));
      if (!w) co_return Fail(w.error());
      off += n;
    }
    if (i < plan.gaps.size()) co_await Sleep(plan.gaps[i]);
  }
  co_return Ok();
}

// The order is part of the key: both sides put the 64 forward-secret bytes first and the 32 of the
// relay key after them.
std::vector<uint8_t> Concat(Bytes a, Bytes b) {
  std::vector<uint8_t> v;
  v.reserve(a.size() + b.size());
  v.insert(v.end(), a.begin(), a.end());
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

Task<Result<>> ReadFull(net::Conn& c, uint8_t* p, size_t n) {
  co_return co_await net::ReadFull(c, std::as_writable_bytes(std::span(p, n)));
}

// The record connection moved onto the header-masking layer of the
// "random" mode (made once the handshake knows both keys).
std::shared_ptr<CommonConn> OntoXor(std::shared_ptr<CommonConn> cc, net::ConnPtr carrier, std::unique_ptr<Ctr> out,
                                    std::unique_ptr<Ctr> in, size_t out_skip, size_t in_skip) {
  // The carrier is given to CommonConn when it is built, so the handshake state moves into a new
  // one over the XorConn. The raw pointer xor_ stays valid because the new connection owns that
  // layer as its carrier. The skips are bytes that pass unmasked before the first header.
  auto xc = std::make_shared<XorConn>(std::move(carrier), std::move(out), std::move(in), out_skip, in_skip);
  auto moved = std::make_shared<CommonConn>(xc, cc->aes_);
  moved->client_ = std::move(cc->client_);
  moved->united_key_ = std::move(cc->united_key_);
  moved->pre_write_ = std::move(cc->pre_write_);
  moved->aead_ = std::move(cc->aead_);
  moved->peer_aead_ = std::move(cc->peer_aead_);
  moved->peer_padding_ = cc->peer_padding_;
  moved->xor_ = xc.get();
  return moved;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// --- client -----------------------------------------------------------------

Result<> ClientInstance::Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xor_mode, uint32_t seconds,
                              std::string_view padding) {
  if (!relays_.empty()) return Fail(Error::New("already initialized"));
  if (keys.empty()) return Fail(Error::New("empty nfsPKeysBytes"));
  for (const auto& k : keys) {
    Relay r;
    r.pub = k;
    if (k.size() == 32) {
      // Any 32 bytes are an X25519 public key.
      relays_length_ += 32 + 32;
    } else {
      r.mlkem = true;
      // A fixed message is enough, as the result is thrown away; each hello encapsulates afresh.
      std::array<uint8_t, 32> m{};
      NIMBRA_TRY_VOID(mlkem::Encapsulate(k, m));  // the modulus check of the key
      relays_length_ += mlkem::kCiphertextSize + 32;
    }
    r.hash32 = Hash32(k);
    relays_.push_back(std::move(r));
  }
  // The last relay has no successor whose hash would follow it. One X25519 key gives 64 - 32 = 32
  // bytes; ML-KEM followed by X25519 gives 1120 + 64 - 32 = 1152.
  relays_length_ -= 32;
  xor_mode_ = xor_mode;
  seconds_ = seconds;
  return ParsePadding(padding, lens_, gaps_);
}

Task<Result<net::ConnPtr>> ClientInstance::Handshake(net::ConnPtr conn) {
  if (relays_.empty()) co_return Fail(Error::New("uninitialized"));
  auto cc = std::make_shared<CommonConn>(conn, HardwareAES());
  const auto plan = CreatPadding(lens_, gaps_);
  const size_t P = plan.total;
  // Sized for 1-RTT; a 0-RTT opening uses just the front. The zero fill matters, since the padding
  // is sealed from it.
  std::vector<uint8_t> hello(relays_length_ + kHelloFixed + P, 0);
  uint8_t* iv = hello.data();
  RAND_bytes(iv, kIv);
  const Bytes ivb(iv, kIv);
  size_t pos = kIv;
  std::unique_ptr<Ctr> s;
  Key32 k{};
  // Each relay gets its key material and, except for the last, the masked hash of the next key. k
  // is overwritten on every round, so the last relay's secret is the one that protects the rest of
  // the hello.
  for (size_t j = 0; j < relays_.size(); ++j) {
    const auto& r = relays_[j];
    uint8_t* item = hello.data() + pos;
    size_t material = 32;
    if (r.mlkem) {
      auto e = mlkem::Encapsulate(r.pub);
      if (!e) co_return Fail(e.error());
      std::memcpy(item, e->ciphertext.data(), mlkem::kCiphertextSize);
      std::memcpy(k.data(), e->shared_key.data(), 32);
      material = mlkem::kCiphertextSize;
    } else {
      auto eph = X25519Generate();
      std::memcpy(item, eph.pub.data(), 32);
      auto shared = X25519(eph.priv, r.pub);
      if (!shared) co_return Fail(shared.error());
      k = *shared;
    }
    // Keyed by the relay's public key, which the server can undo before it has any shared secret.
    if (xor_mode_ > 0) Ctr(r.pub, ivb).Apply(item, material);
    // Continues the previous relay's keystream, whose first 32 bytes went to the hash below. The
    // server has to use it in the same order.
    if (s) s->Apply(item, 32);
    if (j + 1 == relays_.size()) break;
    s = std::make_unique<Ctr>(k, ivb);
    std::memcpy(item + material, relays_[j + 1].hash32.data(), 32);
    s->Apply(item + material, 32);
    pos += material + 32;
  }
  pos = kIv + relays_length_;
  Aead nfs(ivb, k, cc->aes_);

  if (seconds_ != 0) {
    // Held while expiry, key and ticket are read, so that all three come from the same handshake.
    // Nothing in this block suspends the coroutine.
    std::shared_lock lock(mu_);
    if (std::chrono::steady_clock::now() < expire_) {
      // Needs the instance to be owned by a shared_ptr.
      cc->client_ = shared_from_this();
      cc->united_key_ = Concat(pfs_key_, k);
      // 32 is the 16-byte ticket plus its tag. The server tells 0-RTT from 1-RTT by this number.
      const uint8_t len[2] = {0x00, 0x20};
      nfs.Seal(hello.data() + pos, Bytes(len, 2), {});
      nfs.Seal(hello.data() + pos + kSealedLen, ticket_, {});
      lock.unlock();
      const size_t pre = relays_length_ + kIv + kSealedLen + 32;
      // Nothing is sent yet: IV, relay section, sealed length and sealed ticket wait here for the
      // first write. With one X25519 key that is 16 + 32 + 18 + 32 = 98 bytes.
      cc->pre_write_.assign(hello.begin(), hello.begin() + pre);
      cc->aead_.emplace(Bytes(hello.data() + pos + kSealedLen, 32), cc->united_key_, cc->aes_);
      if (xor_mode_ == 2) {
        // No counter for the incoming side yet: its IV is the 16 random bytes the server sends
        // first, which is also why 16 incoming bytes are skipped.
        auto out = std::make_unique<Ctr>(cc->united_key_, ivb);
        cc = OntoXor(std::move(cc), conn, std::move(out), nullptr, pre, 16);
      }
      co_return net::ConnPtr(cc);
    }
  }

  // 1-RTT.
  const uint8_t len[2] = {0x04, 0xD0};
  // 0x04D0 is 1232, the 1216 bytes of public keys and a tag.
  nfs.Seal(hello.data() + pos, Bytes(len, 2), {});
  pos += kSealedLen;
  auto kem = mlkem::GenerateKeyPair();
  auto x = X25519Generate();
  uint8_t* fs = hello.data() + pos;
  std::memcpy(fs, kem.public_key.data(), mlkem::kPublicKeySize);
  std::memcpy(fs + mlkem::kPublicKeySize, x.pub.data(), 32);
  // Copied before Seal overwrites the plaintext in place; it is the context of the client's record
  // key below, and the server uses the opened bytes for the same purpose.
  const std::vector<uint8_t> fs_public(fs, fs + kFsPublic);
  nfs.Seal(fs, Bytes(fs, kFsPublic), {});
  pos += kFsPublic + kTag;
  // The announced length leaves out its own 18 bytes but counts the padding's tag. For P = 100 it
  // is 82: 66 zero bytes and 16 of tag. P must therefore be at least 34.
  const uint8_t plen[2] = {uint8_t((P - 18) >> 8), uint8_t(P - 18)};
  nfs.Seal(hello.data() + pos, Bytes(plen, 2), {});
  pos += kSealedLen;
  nfs.Seal(hello.data() + pos, Bytes(hello.data() + pos, P - 34), {});
  NIMBRA_CO_TRY_VOID(co_await WritePieces(*conn, hello.data(), plan, relays_length_ + kHelloFixed));

  std::array<uint8_t, kServerKeys + kTag> sk;
  NIMBRA_CO_TRY_VOID(co_await ReadFull(*conn, sk.data(), sk.size()));
  // Both directions share the nfs key. The server seals this one message with the maximum nonce,
  // which keeps it apart from the client's counted ones.
  NIMBRA_CO_TRY_VOID(nfs.Open(sk.data(), sk, {}, kMaxNonce.data()));
  NIMBRA_CO_TRY(auto kem_key, mlkem::Decapsulate(kem.secret_key, Bytes(sk.data(), mlkem::kCiphertextSize)));
  NIMBRA_CO_TRY(auto xk, X25519(x.priv, Bytes(sk.data() + mlkem::kCiphertextSize, 32)));
  std::array<uint8_t, 64> pfs;
  std::memcpy(pfs.data(), kem_key.data(), 32);
  std::memcpy(pfs.data() + 32, xk.data(), 32);
  cc->united_key_ = Concat(pfs, k);
  cc->aead_.emplace(fs_public, cc->united_key_, cc->aes_);
  cc->peer_aead_.emplace(Bytes(sk.data(), kServerKeys), cc->united_key_, cc->aes_);

  std::array<uint8_t, 32> t;
  NIMBRA_CO_TRY_VOID(co_await ReadFull(*conn, t.data(), t.size()));
  NIMBRA_CO_TRY_VOID(cc->peer_aead_->Open(t.data(), t, {}));
  Ticket ticket;
  std::memcpy(ticket.data(), t.data(), 16);
  // The first two bytes of the ticket double as its life in seconds, big-endian; 0 means that none
  // was granted.
  const unsigned life = unsigned(ticket[0]) << 8 | ticket[1];
  if (seconds_ != 0 && life > 0) {
    // The three fields change together, so a concurrent 0-RTT handshake cannot pair a ticket with
    // another handshake's key.
    std::unique_lock lock(mu_);
    expire_ = std::chrono::steady_clock::now() + std::chrono::seconds(life);
    pfs_key_ = pfs;
    ticket_ = ticket;
  }
  std::array<uint8_t, kSealedLen> pl;
  NIMBRA_CO_TRY_VOID(co_await ReadFull(*conn, pl.data(), pl.size()));
  NIMBRA_CO_TRY_VOID(cc->peer_aead_->Open(pl.data(), pl, {}));
  const size_t n = size_t(pl[0]) << 8 | pl[1];
  // The padding itself is not read here: its n bytes are left to the record layer, and in the
  // "random" mode they are also the incoming skip.
  cc->peer_padding_ = n;
  if (xor_mode_ == 2) {
    auto out = std::make_unique<Ctr>(cc->united_key_, ivb);
    // Uses the local ticket, since ticket_ may be unset or already replaced by another handshake.
    auto in = std::make_unique<Ctr>(cc->united_key_, ticket);
    cc = OntoXor(std::move(cc), conn, std::move(out), std::move(in), 0, n);
  }
  co_return net::ConnPtr(cc);
}

// --- server -----------------------------------------------------------------

ServerInstance::~ServerInstance() { Close(); }

Result<> ServerInstance::Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xor_mode, int64_t from,
                              int64_t to, std::string_view padding) {
  if (!relays_.empty()) return Fail(Error::New("already initialized"));
  if (keys.empty()) return Fail(Error::New("empty nfsSKeysBytes"));
  for (const auto& k : keys) {
    Relay r;
    if (k.size() == 32) {
      std::memcpy(r.x25519_private.data(), k.data(), 32);
      NIMBRA_TRY(auto pub, X25519Public(r.x25519_private));
      r.pub.assign(pub.begin(), pub.end());
      relays_length_ += 32 + 32;
    } else {
      r.mlkem = true;
      // Reads exactly 64 bytes of seed, so any key that is not 32 bytes long must have at least
      // that many.
      r.kem = std::make_shared<mlkem::KeyPair>(mlkem::GenerateKeyPair(std::span<const uint8_t, 64>(k.data(), 64)));
      r.pub.assign(r.kem->public_key.begin(), r.kem->public_key.end());
      relays_length_ += mlkem::kCiphertextSize + 32;
    }
    r.hash32 = Hash32(r.pub);
    relays_.push_back(std::move(r));
  }
  relays_length_ -= 32;
  xor_mode_ = xor_mode;
  from_ = from;
  to_ = to;
  // The expiry task starts with the first handshake that can issue tickets.
  return ParsePadding(padding, lens_, gaps_);
}

// Can be called again: the timer is moved out the first time and a second call finds none. The
// cancel is posted to the timer's executor because a timer must not be used from two threads at
// once.
void ServerInstance::Close() {
  std::shared_ptr<asio::steady_timer> t;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    t = std::move(timer_);
  }
  if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
}

size_t ServerInstance::SessionCount() {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void ServerInstance::Expire(int64_t minute) {
  std::unique_lock lock(mu_);
  std::optional<Ticket> last;
  if (auto it = lasts_.find(minute); it != lasts_.end()) last = it->second;
  lasts_.erase(minute);
  lasts_.erase(minute - 1);
  if (!last) return;
  // tickets_ is in order of issue, so everything from the front through the marked ticket is at
  // least as old and goes with it. Tickets whose marker was dropped without a pass leave the same
  // way with the next marker found.
  size_t i = 0;
  for (; i < tickets_.size(); ++i) {
    sessions_.erase(tickets_[i]);
    if (tickets_[i] == *last) {
      ++i;
      break;
    }
  }
  tickets_.erase(tickets_.begin(), tickets_.begin() + i);
}

// Holds only a weak pointer while it sleeps, so the task does not keep the instance alive. The
// timer is held by its own shared_ptr and outlives the instance if need be.
Task<void> ServerInstance::ExpiryLoop(std::weak_ptr<ServerInstance> weak) {
  for (;;) {
    std::shared_ptr<asio::steady_timer> t;
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::shared_lock lock(self->mu_);
      if (self->closed_ || !self->timer_) co_return;
      t = self->timer_;
    }
    t->expires_after(std::chrono::seconds(60));
    auto [ec] = co_await t->async_wait(use_nothrow);
    auto self = weak.lock();
    // A cancelled wait reports an error and ends the task. The check of closed_ below covers a
    // Close whose cancel found no wait pending.
    if (!self || ec) co_return;
    {
      std::shared_lock lock(self->mu_);
      if (self->closed_) co_return;
    }
    self->Expire(UnixNow() / 60);
  }
}

Task<Result<net::ConnPtr>> ServerInstance::Handshake(net::ConnPtr conn) {
  if (relays_.empty()) co_return Fail(Error::New("uninitialized"));
  if ((from_ > 0 || to_ > 0)) {
    // The expiry task starts with the first handshake, on the executor of
    // the connections it serves.
    bool start = false;
    {
      std::unique_lock lock(mu_);
      // Close leaves timer_ null, so without closed_ a late handshake would start a second expiry
      // task.
      if (!timer_ && !closed_) {
        timer_ = std::make_shared<asio::steady_timer>(conn->GetExecutor());
        start = true;
      }
    }
    // Spawned after the lock is released, as the task takes mu_ itself.
    if (start) task::Spawn(conn->GetExecutor(), ExpiryLoop(weak_from_this()), "vless ticket expiry");
  }
  auto cc = std::make_shared<CommonConn>(conn, true);
  // The length comes from the server's own key list, so a client with another list is read with
  // the wrong layout and fails below.
  std::vector<uint8_t> head(kIv + relays_length_);
  NIMBRA_CO_TRY_VOID(co_await ReadFull(*conn, head.data(), head.size()));
  const Bytes ivb(head.data(), kIv);
  size_t pos = kIv;
  std::unique_ptr<Ctr> s;
  Key32 k{};
  for (size_t i = 0; i < relays_.size(); ++i) {
    const auto& r = relays_[i];
    uint8_t* item = head.data() + pos;
    const size_t material = r.mlkem ? mlkem::kCiphertextSize : 32;
    // The client's two masks come off in the opposite order, which makes no difference for XOR.
    if (s) s->Apply(item, 32);
    if (xor_mode_ > 0) Ctr(r.pub, ivb).Apply(item, material);
    if (r.mlkem) {
      NIMBRA_CO_TRY(auto sk, mlkem::Decapsulate(r.kem->secret_key, Bytes(item, material)));
      std::memcpy(k.data(), sk.data(), 32);
    } else {
      // X25519 ignores this bit, so without the check two different hellos would lead to the same
      // shared key.
      if (item[31] & 0x80)
        co_return Fail(Error::New("the highest bit of the last byte of the peer-sent X25519 public key is not 0"));
      NIMBRA_CO_TRY(k, X25519(r.x25519_private, Bytes(item, 32)));
    }
    if (i + 1 == relays_.size()) break;
    s = std::make_unique<Ctr>(k, ivb);
    uint8_t* h = item + material;
    s->Apply(h, 32);
    // A wrong ML-KEM ciphertext gives a different key rather than an error, so a mismatch between
    // the two sides first shows here.
    if (std::memcmp(h, relays_[i + 1].hash32.data(), 32) != 0) {
      std::string list;
      for (int j = 0; j < 32; ++j) list += fmt::format("{}{}", j ? " " : "", h[j]);
      co_return Fail(Error::New(fmt::format("unexpected hash32: [{}]", list)));
    }
    pos += material + 32;
  }
  std::optional<Aead> nfs(std::in_place, ivb, k, true);
  std::array<uint8_t, kSealedLen> lb;
  NIMBRA_CO_TRY_VOID(co_await ReadFull(*conn, lb.data(), lb.size()));
  std::array<uint8_t, 2> lv;
  // The client does not announce its cipher: if AES-256-GCM cannot open the length,
  // ChaCha20-Poly1305 is tried with a new Aead, whose counter starts over. The answer then uses
  // the same cipher.
  if (!nfs->Open(lv.data(), lb, {})) {
    cc->aes_ = false;
    nfs.emplace(ivb, k, false);
    NIMBRA_CO_TRY_VOID(nfs->Open(lv.data(), lb, {}));
  }
  const size_t L = size_t(lv[0]) << 8 | lv[1];

  if (L == 32) {
    if (from_ == 0 && to_ == 0) co_return Fail(Error::New("0-RTT is not allowed"));
    std::array<uint8_t, 32> sealed;
    NIMBRA_CO_TRY_VOID(co_await ReadFull(*conn, sealed.data(), sealed.size()));
    Ticket ticket;
    std::array<uint8_t, 16> opened;
    // Opened into a separate buffer, because the sealed bytes are needed unchanged as the context
    // of peer_aead_.
    NIMBRA_CO_TRY_VOID(nfs->Open(opened.data(), sealed, {}));
    std::memcpy(ticket.data(), opened.data(), 16);
    std::shared_ptr<Session> session;
    {
      // The copied pointer keeps the session alive even if an expiry pass drops it from the map
      // meanwhile.
      std::shared_lock lock(mu_);
      if (auto it = sessions_.find(ticket); it != sessions_.end()) session = it->second;
    }
    if (!session) {
      // Noise that cannot pass for a record: the client starts over.
      std::vector<uint8_t> noise(size_t(RandBetween(1279, 2279)));
      // Draws the whole buffer again for as long as its first five bytes decode as a header.
      do {
        RAND_bytes(noise.data(), int(noise.size()));
      } while (DecodeHeader(noise.data()).has_value());
      (void)co_await conn->Write(std::as_bytes(std::span(noise)));
      co_return Fail(ErrExpiredTicket);
    }
    {
      std::lock_guard lock(session->mu);
      // The client's fresh key material makes k new for each hello, so a k already in the set
      // means the same hello came twice. The set lasts as long as the ticket's session, and its
      // own mutex keeps other tickets from waiting.
      if (!session->relay_keys.insert(k).second) co_return Fail(ErrReplay);
    }
    cc->united_key_ = Concat(session->pfs_key, k);
    // These random bytes go out ahead of the first record; they are the context of the server's
    // record key and, in the "random" mode, the IV of its header mask.
    cc->pre_write_.resize(16);
    RAND_bytes(cc->pre_write_.data(), 16);
    cc->aead_.emplace(cc->pre_write_, cc->united_key_, cc->aes_);
    cc->peer_aead_.emplace(sealed, cc->united_key_, cc->aes_);
    if (xor_mode_ == 2) {
      auto out = std::make_unique<Ctr>(cc->united_key_, cc->pre_write_);
      auto in = std::make_unique<Ctr>(cc->united_key_, ivb);
      cc = OntoXor(std::move(cc), conn, std::move(out), std::move(in), 16, 0);
    }
    co_return net::ConnPtr(cc);
  }
  // A longer block is accepted, but only its first 1216 opened bytes are used.
  if (L < kFsPublic + kTag) co_return Fail(Error::New("too short length"));

  // 1-RTT.
  std::vector<uint8_t> fs(L);
  NIMBRA_CO_TRY_VOID(co_await ReadFull(*conn, fs.data(), L));
  NIMBRA_CO_TRY_VOID(nfs->Open(fs.data(), fs, {}));
  NIMBRA_CO_TRY(auto enc, mlkem::Encapsulate(Bytes(fs.data(), mlkem::kPublicKeySize)));
  auto x = X25519Generate();
  NIMBRA_CO_TRY(auto xk, X25519(x.priv, Bytes(fs.data() + mlkem::kPublicKeySize, 32)));
  std::array<uint8_t, 64> pfs;
  std::memcpy(pfs.data(), enc.shared_key.data(), 32);
  std::memcpy(pfs.data() + 32, xk.data(), 32);
  cc->united_key_ = Concat(pfs, k);
  std::vector<uint8_t> keys(kServerKeys);
  std::memcpy(keys.data(), enc.ciphertext.data(), mlkem::kCiphertextSize);
  std::memcpy(keys.data() + mlkem::kCiphertextSize, x.pub.data(), 32);
  cc->aead_.emplace(keys, cc->united_key_, cc->aes_);
  cc->peer_aead_.emplace(Bytes(fs.data(), kFsPublic), cc->united_key_, cc->aes_);

  Ticket ticket;
  RAND_bytes(ticket.data(), 16);
  // Without an upper bound the life is 50 to 99 percent of from_: for 600 seconds that is 300 to
  // 594. 594 is stored as the bytes 2 and 82. With both settings at 0 the life is 0 and no session
  // is kept.
  const int64_t life = to_ != 0 ? RandBetween(from_, to_) : RandBetween(50, 100) * from_ / 100;
  ticket[0] = uint8_t(life >> 8);
  ticket[1] = uint8_t(life);
  if (life > 0) {
    auto session = std::make_shared<Session>();
    session->pfs_key = pfs;
    std::unique_lock lock(mu_);
    // The marker uses the longest possible life, so that markers follow the order of issue. Issued
    // at second 6000 with 600 seconds, it is 6600 / 60 + 2 = 112, more than a minute after the
    // ticket can have run out. A later ticket in the same minute replaces it and covers the
    // earlier ones.
    lasts_[(UnixNow() + std::max(from_, to_)) / 60 + 2] = ticket;
    tickets_.push_back(ticket);
    sessions_[ticket] = std::move(session);
  }

  const auto plan = CreatPadding(lens_, gaps_);
  const size_t P = plan.total;
  std::vector<uint8_t> hello(kServerKeys + kTag + 32 + P, 0);
  // An explicit nonce leaves the counter alone, which must still match the client's for the
  // padding read below.
  nfs->Seal(hello.data(), keys, {}, kMaxNonce.data());
  size_t hp = kServerKeys + kTag;
  cc->aead_->Seal(hello.data() + hp, ticket, {});
  hp += 32;
  const uint8_t plen[2] = {uint8_t((P - 18) >> 8), uint8_t(P - 18)};
  cc->aead_->Seal(hello.data() + hp, Bytes(plen, 2), {});
  hp += kSealedLen;
  cc->aead_->Seal(hello.data() + hp, Bytes(hello.data() + hp, P - 34), {});
  NIMBRA_CO_TRY_VOID(co_await WritePieces(*conn, hello.data(), plan, kServerKeys + kTag + 32));

  // The client's padding is read only after the answer has been written, so the answer does not
  // wait for pieces the client is still spacing out.
  std::array<uint8_t, kSealedLen> pl;
  NIMBRA_CO_TRY_VOID(co_await ReadFull(*conn, pl.data(), pl.size()));
  NIMBRA_CO_TRY_VOID(nfs->Open(pl.data(), pl, {}));
  const size_t n = size_t(pl[0]) << 8 | pl[1];
  // Fewer than 16 bytes could not even hold the tag.
  if (n < kTag) co_return Fail(Error::New("vless encryption: short padding"));
  std::vector<uint8_t> pad(n);
  NIMBRA_CO_TRY_VOID(co_await ReadFull(*conn, pad.data(), n));
  NIMBRA_CO_TRY_VOID(nfs->Open(pad.data(), pad, {}));
  if (xor_mode_ == 2) {
    // The IVs mirror the client's: the ticket for server to client, the hello's IV for the other
    // way. Nothing is skipped, as the whole handshake has already passed over conn directly.
    auto out = std::make_unique<Ctr>(cc->united_key_, ticket);
    auto in = std::make_unique<Ctr>(cc->united_key_, ivb);
    cc = OntoXor(std::move(cc), conn, std::move(out), std::move(in), 0, 0);
  }
  co_return net::ConnPtr(cc);
}

}  // namespace nimbra::vless::encryption
