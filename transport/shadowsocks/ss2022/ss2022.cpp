/*
 * Implements the 2022 Shadowsocks methods for streams and datagrams, with session keys derived by
 * BLAKE3 from a pre-shared key and a salt. On a stream the client sends salt, identity headers, a
 * fixed header and a variable header; the server checks them in ReadRequest and its first Write
 * answers with a header that echoes the request's salt. After these headers both directions carry
 * plain chunks through r_ and w_, whose Keyed state tells whether the header step has been done.
 * PackPacket and UnpackPacket do the same work for single datagrams, where the session id takes
 * the salt's place for the AES methods. NewKey and Users::New prepare the keys that both paths
 * share.
 */
#include "transport/shadowsocks/ss2022/ss2022.h"

#include <cstring>

#include <openssl/evp.h>

#include "transport/shadowsocks/ss2022/blake3.h"

namespace nimbra::ss2022 {
namespace {

inline void PutBE16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline uint16_t GetBE16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }
inline void PutBE64(std::byte* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::byte(v);
}
inline uint64_t GetBE64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | uint64_t(p[i]);
  return v;
}

// AES-ECB of one 16-byte block under a 16- or 32-byte key.
bool AesBlock(Bytes key, std::byte* block, bool enc) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Any size other than 16 selects AES-256, so the key must then have 32 bytes.
  const EVP_CIPHER* ci = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  int l = 0;
  // Padding is off so that 16 bytes in give exactly 16 bytes out, which lets the block be replaced
  // in place.
  bool ok = c && EVP_CipherInit_ex(c, ci, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, enc) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
            EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(block), &l, reinterpret_cast<unsigned char*>(block), 16) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// The identity subkey of a stream: BLAKE3-derived from the key and salt.
void IdentitySubkey(Bytes psk, Bytes salt, std::span<std::byte> out) {
  std::vector<std::byte> material(psk.begin(), psk.end());
  material.insert(material.end(), salt.begin(), salt.end());
  // The subkey is as long as the key, so out needs room for psk.size() bytes.
  blake3::DeriveKey(kIdentityContext, material, out.first(psk.size()));
}

bool TimeOk(const Key& k, int64_t ts) {
  int64_t d = 0;
  // ts comes from the peer and may be any 64-bit value, so the difference itself can overflow;
  // that counts as a bad time. The tolerance includes both of its ends.
  if (__builtin_sub_overflow(k.now(), ts, &d)) return false;
  return d <= kTimestampTolerance && d >= -kTimestampTolerance;
}

std::unique_ptr<aead::LengthCodec> Chunks() { return std::make_unique<aead::SealedLength>(kMaxPayload, 0xFFFF); }

// Room for the fixed header of a response: type, time, salt, length.
size_t ResponseHeaderSize(const Key& k) { return 1 + 8 + k.psk.size() + 2; }

Result<std::vector<std::byte>> DecodeBase64(std::string_view s) {
  if (s.size() % 4 != 0 || s.empty()) return Fail(ErrBadKey);
  std::vector<std::byte> out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return Fail(ErrBadKey);
  // EVP_DecodeBlock counts padding as decoded zero bytes. A 16-byte key has 24 characters ending
  // in two '=': n is 18, pad is 2, and 16 bytes remain. The length check above makes both
  // look-backs valid.
  size_t pad = (s.end()[-1] == '=') + (s.end()[-2] == '=');
  out.resize(size_t(n) - pad);
  return out;
}

// Hands out bytes of a header's first payload; 0 once it is used up.
size_t TakeHeld(std::vector<std::byte>& held, size_t& off, net::MutableBytes buf) {
  // The callers take 0 as the sign to go on with the chunk reader, which also covers a header that
  // came without payload.
  if (off >= held.size()) return 0;
  size_t n = std::min(buf.size(), held.size() - off);
  std::memcpy(buf.data(), held.data() + off, n);
  off += n;
  if (off == held.size()) {
    // Swapping with an empty vector gives the memory back for the rest of the connection, where
    // clear would keep it.
    std::vector<std::byte>().swap(held);
    off = 0;
  }
  return n;
}

// Name, key size in bytes, AEAD maker, and whether datagrams use the ChaCha layout. Keys hold
// pointers to these entries, which last as long as the process.
const Method kMethods[] = {
    {"2022-blake3-aes-128-gcm", 16, aead::NewAESGCM, false},
    {"2022-blake3-aes-256-gcm", 32, aead::NewAESGCM, false},
    {"2022-blake3-aes-128-ccm", 16, aead::NewAESCCM, false},
    {"2022-blake3-aes-256-ccm", 32, aead::NewAESCCM, false},
    {"2022-blake3-chacha20-poly1305", 32, aead::NewChaCha20Poly1305, true},
    {"2022-blake3-chacha8-poly1305", 32, aead::NewChaCha8Poly1305, true},
};

}  // namespace

const Method* FindMethod(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

// Splits the password at colons: in "a:b:c" the keys a and b become identities, in that order, and
// the last one, c, becomes the session key. An empty part, as after a trailing colon, fails in
// DecodeBase64. The key keeps a pointer to m, so m must outlive it.
Result<KeyPtr> NewKey(const Method& m, std::string_view password, Clock now) {
  auto key = std::make_shared<Key>();
  key->method = &m;
  key->now = std::move(now);
  for (;;) {
    const size_t colon = password.find(':');
    auto k = DecodeBase64(password.substr(0, colon));
    if (!k || k->size() != m.key_size)
      return Fail(Error(ErrBadKey, fmt::format("bad key: {} needs a base64 key of {} bytes", m.name, m.key_size)));
    if (colon == std::string_view::npos) {
      key->psk = std::move(*k);
      break;
    }
    key->identities.push_back(std::move(*k));
    password.remove_prefix(colon + 1);
  }
  // The ChaCha methods seal whole datagrams under one key: no identity
  // header has a place there.
  if (!key->identities.empty() && m.chacha_udp)
    return Fail(Error(ErrMultiUser, fmt::format("{}: multi-user keys (identity headers) need an AES method", m.name)));
  return KeyPtr(std::move(key));
}

// The start of the key's plain hash names the key, so a server can look a user up without the key
// itself being sent.
std::array<std::byte, kIdentitySize> KeyIdentity(Bytes psk) {
  std::array<std::byte, kIdentitySize> id;
  blake3::Hasher h;
  h.Update(psk);
  h.Finalize(id);
  return id;
}

Result<UsersPtr> Users::New(const Key& server, const std::vector<std::pair<std::string, std::string>>& users) {
  if (server.method->chacha_udp)
    return Fail(Error(ErrMultiUser, fmt::format("{}: users (identity headers) need an AES method", server.method->name)));
  if (!server.identities.empty()) return Fail(Error(ErrBadKey, "bad key: a server with users takes one key"));
  auto t = std::make_shared<Users>();
  for (const auto& [name, password] : users) {
    if (password.find(':') != std::string::npos)
      return Fail(Error(ErrBadKey, fmt::format("bad key: user {} takes one key", name)));
    // Users take the server's method and clock, so salt sizes and time checks stay the same once a
    // connection moves on to the user's key.
    NIMBRA_TRY(auto k, NewKey(*server.method, password, server.now));
    auto id = KeyIdentity(k->psk);
    // The key's hash is what finds a user, so two users with one key could not be told apart.
    if (!t->by_id_.emplace(id, User{name, std::move(k)}).second)
      return Fail(Error(ErrBadKey, fmt::format("bad key: user {} has the key of another user", name)));
  }
  return UsersPtr(std::move(t));
}

const User* Users::Find(const std::array<std::byte, kIdentitySize>& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

Result<aead::AeadPtr> SessionAead(const Key& k, Bytes salt) {
  // Key first, then salt; both ends must join them in this order to reach the same session key.
  // For datagrams the salt is the 8-byte session id.
  std::vector<std::byte> material(k.psk);
  material.insert(material.end(), salt.begin(), salt.end());
  std::byte sub[32];
  blake3::DeriveKey(kSubkeyContext, material, std::span<std::byte>(sub, k.psk.size()));
  auto a = k.method->make(Bytes(sub, k.psk.size()));
  std::memset(sub, 0, sizeof sub);
  return a;
}

// --- client -------------------------------------------------------------------

Result<> ClientConn::SealRequest(Bytes payload) {
  salt_.resize(key_->psk.size());
  aead::RandomBytes(salt_);
  NIMBRA_TRY(auto a, SessionAead(*key_, salt_));
  w_.Keys(aead::Sealer(std::move(a)), Chunks());
  w_.Prefix(salt_);
  for (size_t i = 0; i < key_->identities.size(); ++i) {
    const auto& ipsk = key_->identities[i];
    // Each identity header hides the hash of the next key under a subkey of the current one. With
    // identities a, b and session key c, the first header holds b's hash under a and the second
    // holds c's hash under b.
    Bytes next = i + 1 < key_->identities.size() ? Bytes(key_->identities[i + 1]) : Bytes(key_->psk);
    std::byte sub[32];
    IdentitySubkey(ipsk, salt_, sub);
    auto eih = KeyIdentity(next);
    const bool ok = AesBlock(Bytes(sub, ipsk.size()), eih.data(), true);
    std::memset(sub, 0, sizeof sub);
    if (!ok) return Fail(aead::ErrCrypto);
    w_.Prefix(eih);
  }
  // A request without payload is padded so that its length says nothing.
  size_t padding = 0;
  if (payload.empty()) {
    uint16_t r;
    aead::RandomBytes(MutBytes(reinterpret_cast<std::byte*>(&r), 2));
    // Gives 1 to kMaxPadding, the most that ReadRequest accepts.
    padding = 1 + r % kMaxPadding;
  }
  // The variable header is address, 2-byte padding length, padding and payload. With a 7-byte
  // address and 100 bytes of payload it is 7 + 2 + 0 + 100 = 109. The sum goes into a 16-bit
  // field, so the caller must bound the payload.
  const size_t var = dest_.Size() + 2 + padding + payload.size();
  // Type 0 for a request, 8 bytes of time and the 2-byte length of the variable header, which the
  // reader needs before it can read that block.
  std::byte fixed[11];
  fixed[0] = std::byte{0};
  PutBE64(fixed + 1, uint64_t(key_->now()));
  PutBE16(fixed + 9, uint16_t(var));
  NIMBRA_TRY_VOID(w_.PrefixBlock(Bytes(fixed, 11)));
  pool::Buffer v(var);
  v.Reset();
  v.Write(dest_.Bytes());
  std::byte pl[2];
  PutBE16(pl, uint16_t(padding));
  v.Write(Bytes(pl, 2));
  // Clears the padding so that earlier contents of the buffer are not sent.
  std::memset(v.Free().data(), 0, padding);
  v.Extend(padding);
  if (!payload.empty()) v.Write(payload);
  return w_.PrefixBlock(v.Content());
}

Task<Result<>> ClientConn::Handshake() {
  // Once a request has been built there is nothing to do, so a second call, or one after Write,
  // sends no second header.
  if (w_.Keyed()) co_return Ok();
  auto s = SealRequest({});
  if (!s) co_return Fail(s.error());
  co_return co_await w_.Flush(*conn_);
}

Task<Result<size_t>> ClientConn::Write(net::ConstBytes buf) {
  if (!w_.Keyed()) {
    // The first payload rides in the variable header, up to what its 16-bit
    // length and one pooled buffer allow; the rest goes in chunks.
    size_t room = pool::kMaxSize - key_->psk.size() - kIdentitySize * key_->identities.size() - 11 - 2 * 16 -
                  dest_.Size() - 2 - 256;
    size_t first = std::min(buf.size(), room);
    auto s = SealRequest(buf.first(first));
    if (!s) co_return Fail(s.error());
    if (first == buf.size()) {
      auto f = co_await w_.Flush(*conn_);
      if (!f) co_return Fail(f.error());
      co_return buf.size();
    }
    // There is no flush before this: the queued header is left to the chunk writer, which gets the
    // rest of the payload.
    auto w = co_await w_.Write(*conn_, buf.subspan(first));
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  co_return co_await w_.Write(*conn_, buf);
}

Task<Result<size_t>> ClientConn::Read(net::MutableBytes buf) {
  if (!r_.Keyed()) {
    if (!w_.Keyed()) {
      // Reading before anything was written: the request goes first.
      auto h = co_await Handshake();
      if (!h) co_return Fail(h.error());
    }
    // The response has a salt of its own, so the two directions use different session keys
    // although the pre-shared key is the same.
    std::vector<std::byte> salt(key_->psk.size());
    auto rr = co_await r_.ReadRaw(*conn_, salt);
    if (!rr) co_return Fail(rr.error());
    auto a = SessionAead(*key_, salt);
    if (!a) co_return Fail(a.error());
    r_.Keys(aead::Sealer(std::move(*a)), Chunks());
    std::vector<std::byte> fixed(ResponseHeaderSize(*key_));
    auto fr = co_await r_.ReadBlock(*conn_, fixed);
    if (!fr) co_return Fail(fr.error());
    if (fixed[0] != std::byte{1}) co_return Fail(ErrBadHeaderType);
    if (!TimeOk(*key_, int64_t(GetBE64(fixed.data() + 1)))) co_return Fail(ErrBadTimestamp);
    // The echoed salt ties the response to this very request; one made for another connection
    // fails here.
    if (std::memcmp(fixed.data() + 9, salt_.data(), salt_.size()) != 0) co_return Fail(ErrBadRequestSalt);
    // In a response the fixed header gives the length of the first payload, with no address or
    // padding in that block.
    first_.resize(GetBE16(fixed.data() + 9 + salt_.size()));
    first_off_ = 0;
    auto pr = co_await r_.ReadBlock(*conn_, first_);
    if (!pr) co_return Fail(pr.error());
  }
  if (size_t n = TakeHeld(first_, first_off_, buf)) co_return n;
  co_return co_await r_.Read(*conn_, buf);
}

// --- server -------------------------------------------------------------------

Task<Result<socks5::Addr>> ServerConn::ReadRequest(const std::function<bool(Bytes)>& fresh) {
  std::vector<std::byte> salt(key_->psk.size());
  auto rr = co_await r_.ReadRaw(*conn_, salt);
  if (!rr) co_return Fail(rr.error());
  if (users_) {
    std::array<std::byte, kIdentitySize> id;
    auto ir = co_await r_.ReadRaw(*conn_, id);
    if (!ir) co_return Fail(ir.error());
    std::byte sub[32];
    // The subkey comes from the server's own key, so this has to happen before key_ is switched to
    // the user's.
    IdentitySubkey(key_->psk, salt, sub);
    const bool ok = AesBlock(Bytes(sub, key_->psk.size()), id.data(), false);
    std::memset(sub, 0, sizeof sub);
    if (!ok) co_return Fail(aead::ErrCrypto);
    const auto* u = users_->Find(id);
    if (!u) co_return Fail(ErrNoUser);
    // From here on the session keys of both directions come from the user's key.
    key_ = u->key;
    user_ = u->name;
  }
  auto a = SessionAead(*key_, salt);
  if (!a) co_return Fail(a.error());
  r_.Keys(aead::Sealer(std::move(*a)), Chunks());
  std::byte fixed[11];
  auto fr = co_await r_.ReadBlock(*conn_, net::MutableBytes(fixed, 11));
  if (!fr) co_return Fail(fr.error());
  if (fixed[0] != std::byte{0}) co_return Fail(ErrBadHeaderType);
  if (!TimeOk(*key_, int64_t(GetBE64(fixed + 1)))) co_return Fail(ErrBadTimestamp);
  // Only an authentic header reaches the filter, so a prober cannot fill it.
  if (fresh && !fresh(salt)) co_return Fail(ErrSaltReplayed);
  const size_t var = GetBE16(fixed + 9);
  std::vector<std::byte> v(var);
  auto vr = co_await r_.ReadBlock(*conn_, v);
  if (!vr) co_return Fail(vr.error());
  auto addr = socks5::SplitAddr(v);
  if (addr.Empty()) co_return Fail(socks5::ErrAddressNotSupported);
  size_t off = addr.Size();
  // First makes sure that the padding length itself is there, then that the padding fits. In a
  // 30-byte header with a 7-byte address, off becomes 9: a padding of 21 leaves an empty payload
  // and 22 is refused.
  if (v.size() < off + 2) co_return Fail(ErrBadPadding);
  size_t padding = GetBE16(v.data() + off);
  off += 2;
  if (padding > kMaxPadding || v.size() < off + padding) co_return Fail(ErrBadPadding);
  off += padding;
  socks5::Addr target(addr);
  first_.assign(v.begin() + off, v.end());
  first_off_ = 0;
  // Kept for the first Write, which has to send it back.
  request_salt_ = std::move(salt);
  co_return target;
}

Task<Result<size_t>> ServerConn::Read(net::MutableBytes buf) {
  if (size_t n = TakeHeld(first_, first_off_, buf)) co_return n;
  co_return co_await r_.Read(*conn_, buf);
}

Task<Result<size_t>> ServerConn::Write(net::ConstBytes buf) {
  // Only the first write carries the response header; later ones go straight to chunks.
  if (w_.Keyed()) co_return co_await w_.Write(*conn_, buf);
  std::vector<std::byte> salt(key_->psk.size());
  aead::RandomBytes(salt);
  auto a = SessionAead(*key_, salt);
  if (!a) co_return Fail(a.error());
  w_.Keys(aead::Sealer(std::move(*a)), Chunks());
  w_.Prefix(salt);
  // The salt counts twice, once in front as the response's own and once inside the fixed header as
  // the echo of the request's.
  const size_t room = pool::kMaxSize - 2 * salt.size() - 11 - 2 * 16 - 256;
  const size_t first = std::min(buf.size(), room);
  std::vector<std::byte> fixed(ResponseHeaderSize(*key_));
  fixed[0] = std::byte{1};
  PutBE64(fixed.data() + 1, uint64_t(key_->now()));
  std::memcpy(fixed.data() + 9, request_salt_.data(), request_salt_.size());
  PutBE16(fixed.data() + 9 + request_salt_.size(), uint16_t(first));
  auto p = w_.PrefixBlock(fixed);
  if (!p) co_return Fail(p.error());
  // Added even when buf is empty, since the client reads a second block whatever its length.
  p = w_.PrefixBlock(buf.first(first));
  if (!p) co_return Fail(p.error());
  if (first == buf.size()) {
    auto f = co_await w_.Flush(*conn_);
    if (!f) co_return Fail(f.error());
    co_return buf.size();
  }
  auto w = co_await w_.Write(*conn_, buf.subspan(first));
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

// --- UDP ----------------------------------------------------------------------

bool PacketWindow::Check(uint64_t id) {
  if (!any_) {
    any_ = true;
    last_ = id;
    bits_ = 1;
    return true;
  }
  if (id > last_) {
    uint64_t shift = id - last_;
    // Shifting a 64-bit value by 64 or more is undefined, so a big jump clears the window
    // explicitly.
    bits_ = shift >= 64 ? 0 : bits_ << shift;
    bits_ |= 1;
    last_ = id;
    return true;
  }
  uint64_t back = last_ - id;
  // Too old to tell whether it was seen, so it counts as a repeat.
  if (back >= 64) return false;
  uint64_t bit = uint64_t(1) << back;
  if (bits_ & bit) return false;
  bits_ |= bit;
  return true;
}

Result<Bytes> PackPacket(const Key& k, MutBytes dst, uint64_t session, uint64_t packet, bool server,
                         uint64_t client_session, const socks5::Addr& addr, Bytes payload) {
  const bool chacha = k.method->chacha_udp;
  const size_t identities = chacha ? 0 : k.identities.size();
  // AES: the packet header, then one identity header per key in front of
  // the session's.
  const size_t head = chacha ? 24 : 16 * (1 + identities);
  const size_t body = 16 + 1 + 8 + (server ? 8 : 0) + 2 + addr.Size() + payload.size();
  if (dst.size() < head + body + 16) return Fail(Error(aead::ErrChunkTooLarge, "short buffer"));
  std::byte* p = dst.data();
  size_t off = 0;
  std::byte* plain = p + head;
  if (chacha) aead::RandomBytes(MutBytes(p, 24));
  // With ChaCha the session and packet ids lie inside the sealed body behind a random 24-byte
  // nonce. With AES they form the first 16-byte block, which is encrypted separately at the end.
  std::byte* ids = chacha ? plain : p;
  PutBE64(ids, session);
  PutBE64(ids + 8, packet);
  std::byte* b = chacha ? plain + 16 : plain;
  b[off++] = std::byte(server ? 1 : 0);
  PutBE64(b + off, uint64_t(k.now()));
  off += 8;
  if (server) {
    PutBE64(b + off, client_session);
    off += 8;
  }
  PutBE16(b + off, 0);  // no padding
  off += 2;
  off += addr.WriteTo(MutBytes(b + off, addr.Size()));
  if (!payload.empty()) std::memcpy(b + off, payload.data(), payload.size());
  off += payload.size();
  if (chacha) {
    NIMBRA_TRY(auto a, aead::NewXChaCha20Poly1305(k.psk));
    // The 16 bytes of ids are sealed together with the body; the result is nonce, ciphertext and a
    // 16-byte tag.
    size_t n = 16 + off;
    NIMBRA_TRY_VOID(a->Seal(Bytes(p, 24), Bytes(plain, n), plain));
    return Bytes(p, 24 + n + 16);
  }
  std::byte sid[8];
  std::memcpy(sid, p, 8);
  NIMBRA_TRY(auto a, SessionAead(k, Bytes(sid, 8)));
  std::byte nonce[12];
  // The nonce is the last 4 bytes of the session id and the 8 of the packet id, taken while the
  // header is still plain. A packet id must not come twice in a session, or the same key and nonce
  // would seal two packets.
  std::memcpy(nonce, p + 4, 12);
  NIMBRA_TRY_VOID(a->Seal(Bytes(nonce, 12), Bytes(b, off), b));
  for (size_t i = 0; i < identities; ++i) {
    Bytes next = i + 1 < identities ? Bytes(k.identities[i + 1]) : Bytes(k.psk);
    auto eih = KeyIdentity(next);
    // Mixing in the plain packet header makes the identity block differ from packet to packet. The
    // header must therefore be encrypted after this loop.
    for (size_t j = 0; j < 16; ++j) eih[j] ^= p[j];
    if (!AesBlock(k.identities[i], eih.data(), true)) return Fail(aead::ErrCrypto);
    std::memcpy(p + 16 * (1 + i), eih.data(), 16);
  }
  // The header goes under the first identity key if there is one, because the receiver has only
  // that key until it has found the user.
  if (!AesBlock(identities ? Bytes(k.identities[0]) : Bytes(k.psk), p, true)) return Fail(aead::ErrCrypto);
  return Bytes(p, head + off + 16);
}

// Decrypts inside pkt and returns a payload that points into it, so pkt must outlive the result,
// as must users when h.user is set. Repeated packets are not detected here; the caller gets the
// session and packet ids for that.
Result<PacketHeader> UnpackPacket(const Key& k, MutBytes pkt, bool from_server, const Users* users) {
  const bool chacha = k.method->chacha_udp;
  PacketHeader h;
  MutBytes b;
  if (chacha) {
    // The least possible packet: a 24-byte nonce, 16 bytes of ids and a 16-byte tag.
    if (pkt.size() < 24 + 16 + 16) return Fail(Error(aead::ErrOpen, "short packet"));
    NIMBRA_TRY(auto a, aead::NewXChaCha20Poly1305(k.psk));
    NIMBRA_TRY_VOID(a->Open(pkt.first(24), pkt.subspan(24), pkt.data() + 24));
    auto plain = pkt.subspan(24, pkt.size() - 24 - 16);
    h.session = GetBE64(plain.data());
    h.packet = GetBE64(plain.data() + 8);
    b = plain.subspan(16);
  } else {
    const size_t head = users ? 32 : 16;
    if (pkt.size() < head + 16) return Fail(Error(aead::ErrOpen, "short packet"));
    // A wrong key goes unnoticed at this step and just yields other ids; the user lookup or Open
    // below then fails.
    if (!AesBlock(k.psk, pkt.data(), false)) return Fail(aead::ErrCrypto);
    const Key* body = &k;
    if (users) {
      std::array<std::byte, kIdentitySize> id;
      std::memcpy(id.data(), pkt.data() + 16, 16);
      if (!AesBlock(k.psk, id.data(), false)) return Fail(aead::ErrCrypto);
      // Undoes the mixing of PackPacket, which works only because the packet header has already
      // been decrypted.
      for (size_t j = 0; j < 16; ++j) id[j] ^= pkt[j];
      h.user = users->Find(id);
      if (!h.user) return Fail(ErrNoUser);
      body = h.user->key.get();
    }
    h.session = GetBE64(pkt.data());
    h.packet = GetBE64(pkt.data() + 8);
    // The session key comes from the user's key if there are users, while both header blocks were
    // under the server's.
    NIMBRA_TRY(auto a, SessionAead(*body, pkt.first(8)));
    std::byte nonce[12];
    std::memcpy(nonce, pkt.data() + 4, 12);
    NIMBRA_TRY_VOID(a->Open(Bytes(nonce, 12), pkt.subspan(head), pkt.data() + head));
    b = pkt.subspan(head, pkt.size() - head - 16);
  }
  // Type, time, the echoed client session in server packets, and the padding length: 11 bytes from
  // a client, 19 from a server. The fields up to the padding are read without further checks.
  size_t need = 1 + 8 + (from_server ? 8 : 0) + 2;
  if (b.size() < need) return Fail(ErrBadHeaderType);
  h.type = uint8_t(b[0]);
  // The type must fit the direction, so a packet sent back to its own sender is refused.
  if (h.type != (from_server ? 1 : 0)) return Fail(ErrBadHeaderType);
  h.timestamp = int64_t(GetBE64(b.data() + 1));
  if (!TimeOk(k, h.timestamp)) return Fail(ErrBadTimestamp);
  size_t off = 9;
  if (from_server) {
    h.client_session = GetBE64(b.data() + off);
    off += 8;
  }
  size_t padding = GetBE16(b.data() + off);
  off += 2;
  if (padding > kMaxPadding || b.size() < off + padding) return Fail(ErrBadPadding);
  off += padding;
  auto addr = socks5::SplitAddr(b.subspan(off));
  if (addr.Empty()) return Fail(socks5::ErrAddressNotSupported);
  h.addr = socks5::Addr(addr);
  off += addr.Size();
  // Whatever follows the address is payload, and it may be empty.
  h.payload = b.subspan(off);
  return h;
}

}  // namespace nimbra::ss2022
