/*
 * Encodes, seals, reads and checks VMess request and response headers. A client builds the plain
 * header with EncodeRequestHeader and seals it in the AEAD or the older CFB form; on the server,
 * Authenticator::ReadRequest finds the user whose key fits, opens the length and then the header,
 * and hands the result to ParseRequestHeader. The AEAD answer is keyed from the body key and iv
 * inside the request. Sealing and opening use the same labels in the same order, so a change on
 * one side must be made on the other.
 */
#include "transport/vmess/header.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>

#include "transport/vmess/crypto.h"

namespace nimbra::vmess {

namespace {

Bytes U8(net::ConstBytes b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }
Bytes U8(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
template <size_t N>
Bytes U8(const std::array<uint8_t, N>& a) {
  return {a.data(), N};
}

// One level of the nested HMAC: level 0 is SHA-256, level i an HMAC keyed
// with keys[i-1] whose hash is level i-1.
std::vector<uint8_t> Nested(const std::vector<std::string_view>& keys, size_t level, Bytes data) {
  if (level == 0) return Sha256(data);
  // The last key is the outermost. For KDF with path {"X"}, level 2 uses "X", level 1 the fixed
  // label, and level 0 is plain SHA-256. Each level runs the one below twice, so a path of three
  // short elements costs 16 SHA-256 calls.
  auto key = U8(keys[level - 1]);
  std::vector<uint8_t> k(key.begin(), key.end());
  if (k.size() > 64) k = Nested(keys, level - 1, key);
  k.resize(64, 0);
  std::vector<uint8_t> inner(64 + data.size());
  for (size_t i = 0; i < 64; ++i) inner[i] = k[i] ^ 0x36;
  std::memcpy(inner.data() + 64, data.data(), data.size());
  auto ih = Nested(keys, level - 1, inner);
  std::vector<uint8_t> outer(64 + ih.size());
  for (size_t i = 0; i < 64; ++i) outer[i] = k[i] ^ 0x5C;
  std::memcpy(outer.data() + 64, ih.data(), ih.size());
  return Nested(keys, level - 1, outer);
}

Key16 KDF16(Bytes key, std::initializer_list<std::string_view> path) {
  auto full = KDF(net::ConstBytes(reinterpret_cast<const std::byte*>(key.data()), key.size()), path);
  Key16 out;
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

std::array<uint8_t, 12> KDF12(Bytes key, std::initializer_list<std::string_view> path) {
  auto full = KDF(net::ConstBytes(reinterpret_cast<const std::byte*>(key.data()), key.size()), path);
  std::array<uint8_t, 12> out;
  std::memcpy(out.data(), full.data(), 12);
  return out;
}

// Lets raw bytes serve as a KDF path element; zero bytes inside count, as the length is explicit.
// The view does not own the bytes, which must outlive it.
std::string_view SV(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// SOCKS5 numbers these types 1, 3 and 4, VMess 1, 2 and 3, so a 3 is a domain in one and IPv6 in
// the other.
uint8_t VmessAtyp(uint8_t socks) { return socks == socks5::kAtypIPv4 ? 1 : socks == socks5::kAtypDomainName ? 2 : 3; }

std::vector<std::byte> AsStd(const std::vector<uint8_t>& v) {
  std::vector<std::byte> out(v.size());
  std::memcpy(out.data(), v.data(), v.size());
  return out;
}

}  // namespace

Key16 CmdKey(const utils::UUID& id) {
  std::string buf(reinterpret_cast<const char*>(id.bytes.data()), 16);
  buf += "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  return Md5(U8(buf));
}

std::array<uint8_t, 32> KDF(net::ConstBytes key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys{"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  auto d = Nested(keys, keys.size(), U8(key));
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), d.data(), 32);
  return out;
}

std::vector<utils::UUID> AlterIDs(const utils::UUID& id, int count) {
  std::vector<utils::UUID> out;
  utils::UUID prev = id;
  for (int i = 0; i < count; ++i) {
    utils::UUID next;
    // Each id is the hash of the one before it, so entry k does not depend on count. A hash equal
    // to the main id is not added; the loop hashes again.
    do {
      std::string buf(reinterpret_cast<const char*>(prev.bytes.data()), 16);
      buf += "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
      auto h = Md5(U8(buf));
      std::memcpy(next.bytes.data(), h.data(), 16);
      prev = next;
    } while (next == id);
    out.push_back(next);
  }
  return out;
}

// Serves for both the key and the iv of the answer. The AEAD form keeps the first 16 of SHA-256's
// 32 bytes; MD5 has 16 already.
Key16 ResponseKey(const Key16& request_key, bool aead) {
  Key16 out;
  if (aead) {
    auto h = Sha256(U8(request_key));
    std::memcpy(out.data(), h.data(), 16);
  } else {
    out = Md5(U8(request_key));
  }
  return out;
}

std::vector<std::byte> EncodeRequestHeader(const RequestHeader& h) {
  uint8_t pad = 0;
  RAND_bytes(&pad, 1);
  pad &= 0x0F;
  std::vector<uint8_t> b;
  b.reserve(41 + socks5::kMaxAddrLen + 16 + 4);
  b.push_back(1);
  b.insert(b.end(), h.body_iv.begin(), h.body_iv.end());
  b.insert(b.end(), h.body_key.begin(), h.body_key.end());
  b.push_back(h.response_auth);
  b.push_back(h.option);
  // The padding length, 0 to 15, takes the upper four bits and the security type the lower: pad 5
  // with security 3 gives 0x53. A security value must therefore stay below 16.
  b.push_back(static_cast<uint8_t>(pad << 4 | static_cast<uint8_t>(h.security)));
  b.push_back(0);
  b.push_back(h.command);
  if (h.command != kCmdMux) {
    // The target is held in SOCKS form, type first and port last, but the wire wants port, type,
    // address: 01 A B C D 01 BB becomes 01 BB 01 A B C D. A domain keeps its length byte. The
    // target must not be empty unless the command is mux.
    auto raw = U8(h.target.Bytes());
    b.push_back(raw[raw.size() - 2]);
    b.push_back(raw[raw.size() - 1]);
    b.push_back(VmessAtyp(raw[0]));
    b.insert(b.end(), raw.begin() + 1, raw.end() - 2);
  }
  size_t at = b.size();
  b.resize(at + pad);
  if (pad) RAND_bytes(b.data() + at, pad);
  uint32_t f = Fnv1a(b);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(f >> s));
  return AsStd(b);
}

Result<RequestHeader> ParseRequestHeader(net::ConstBytes plain) {
  auto p = U8(plain);
  // A mux header without padding is the shortest, 38 fixed bytes and the checksum. The check also
  // keeps the fixed offsets below in range and end at or above pos.
  if (p.size() < 38 + 4 || p[0] != 1) return Fail(ErrHeader);
  const uint32_t want = Fnv1a(p.first(p.size() - 4));
  const uint32_t got = uint32_t(p[p.size() - 4]) << 24 | uint32_t(p[p.size() - 3]) << 16 |
                       uint32_t(p[p.size() - 2]) << 8 | uint32_t(p[p.size() - 1]);
  if (want != got) return Fail(ErrHeader);
  RequestHeader h;
  std::memcpy(h.body_iv.data(), p.data() + 1, 16);
  std::memcpy(h.body_key.data(), p.data() + 17, 16);
  h.response_auth = p[33];
  h.option = p[34];
  const size_t pad = p[35] >> 4;
  h.security = static_cast<Security>(p[35] & 0x0F);
  h.command = p[37];
  size_t pos = 38;
  const size_t end = p.size() - 4;
  if (h.command == kCmdTCP || h.command == kCmdUDP) {
    if (end - pos < 3) return Fail(ErrHeader);
    const uint8_t port[2] = {p[pos], p[pos + 1]};
    const uint8_t atyp = p[pos + 2];
    pos += 3;
    // Rebuilds the SOCKS order. A domain of 11 bytes has body 12 with its length byte, so the port
    // lands at 13 and 14 and the view is 15 bytes long.
    std::array<std::byte, socks5::kMaxAddrLen> buf;
    size_t body = 0;
    if (atyp == 1) {
      body = 4;
      buf[0] = std::byte{socks5::kAtypIPv4};
    } else if (atyp == 3) {
      body = 16;
      buf[0] = std::byte{socks5::kAtypIPv6};
    } else if (atyp == 2) {
      if (end - pos < 1 || p[pos] == 0) return Fail(ErrHeader);
      body = 1 + p[pos];
      buf[0] = std::byte{socks5::kAtypDomainName};
    } else {
      return Fail(ErrHeader);
    }
    if (end - pos < body) return Fail(ErrHeader);
    std::memcpy(buf.data() + 1, p.data() + pos, body);
    buf[1 + body] = std::byte{port[0]};
    buf[2 + body] = std::byte{port[1]};
    pos += body;
    h.target = socks5::Addr(socks5::AddrView(std::span<const std::byte>(buf).first(body + 3)));
  } else if (h.command != kCmdMux) {
    return Fail(ErrHeader);
  }
  // What remains must be exactly the announced padding; shorter or longer input is refused.
  if (end - pos != pad) return Fail(ErrHeader);
  return h;
}

std::vector<std::byte> SealAEADRequest(const Key16& cmd_key, const RequestHeader& h,
                                       std::chrono::system_clock::time_point now) {
  auto plain = EncodeRequestHeader(h);
  // The authenticated id: time stamp, random, CRC-32, under AES-ECB.
  uint8_t id[16];
  // Eight bytes of seconds, four random, then a CRC over those twelve. The CRC lets ReadRequest
  // tell which user's key decrypted the block, and the random part tells apart requests made in
  // the same second.
  PutBE64(id, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  RAND_bytes(id + 8, 4);
  uint32_t crc = static_cast<uint32_t>(crc32(0, id, 12));
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  auto auth_key = KDF16(U8(cmd_key), {"AES Auth ID Encryption"});
  uint8_t auth_id[16];
  AesEcbEncrypt(U8(auth_key), id, auth_id);
  uint8_t nonce[8];
  RAND_bytes(nonce, 8);
  const auto aid = SV(auth_id, 16), cn = SV(nonce, 8);
  // auth_id and nonce enter each derivation, so keys and ivs change from request to request
  // although cmd_key does not.
  auto len_key = KDF16(U8(cmd_key), {"VMess Header AEAD Key_Length", aid, cn});
  auto len_iv = KDF12(U8(cmd_key), {"VMess Header AEAD Nonce_Length", aid, cn});
  const uint8_t len[2] = {static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())};
  // The length is sealed by itself so that the reader knows how much to fetch: 2 bytes and a
  // 16-byte tag make 18. Passing auth_id as associated data ties both sealed parts to this id.
  auto sealed_len = GcmSeal(U8(len_key), U8(len_iv), Bytes(len, 2), Bytes(auth_id, 16));
  auto key = KDF16(U8(cmd_key), {"VMess Header AEAD Key", aid, cn});
  auto iv = KDF12(U8(cmd_key), {"VMess Header AEAD Nonce", aid, cn});
  auto sealed = GcmSeal(U8(key), U8(iv), U8(net::ConstBytes(plain)), Bytes(auth_id, 16));
  // The order on the wire is id, sealed length, nonce, sealed header; a 42-byte header gives 16 +
  // 18 + 8 + 58 = 100 bytes.
  std::vector<uint8_t> out(auth_id, auth_id + 16);
  out.insert(out.end(), sealed_len.begin(), sealed_len.end());
  out.insert(out.end(), nonce, nonce + 8);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return AsStd(out);
}

std::vector<std::byte> SealLegacyRequest(const utils::UUID& main, const utils::UUID& chosen, const RequestHeader& h,
                                         std::chrono::system_clock::time_point now) {
  // The time stamp is drawn within 30 seconds of now, as peers expect.
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  // r % 61 is 0 to 60, so the shift runs from -30 to 30 seconds.
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + (r % 61) - 30;
  uint8_t tsb[8];
  PutBE64(tsb, static_cast<uint64_t>(ts));
  auto auth = HmacMd5(Bytes(chosen.bytes.data(), 16), Bytes(tsb, 8));
  // The iv comes from the same shifted stamp as the hash in front, so ts must be drawn once. That
  // hash is keyed with the chosen id, whereas the cipher key comes from main.
  uint8_t four[32];
  for (int i = 0; i < 4; ++i) std::memcpy(four + 8 * i, tsb, 8);
  auto iv = Md5(Bytes(four, 32));
  auto plain = EncodeRequestHeader(h);
  auto key = CmdKey(main);
  Cfb cfb(U8(key), U8(iv), true);
  cfb.Apply(reinterpret_cast<uint8_t*>(plain.data()), plain.size());
  std::vector<std::byte> out(16 + plain.size());
  std::memcpy(out.data(), auth.data(), 16);
  if (!plain.empty()) std::memcpy(out.data() + 16, plain.data(), plain.size());
  return out;
}

void Authenticator::UpdateUsers(const std::vector<std::pair<std::string, utils::UUID>>& users) {
  std::vector<User> next;
  for (const auto& [name, id] : users) {
    User u;
    u.name = name;
    u.cmd_key = CmdKey(id);
    u.auth_key = KDF16(U8(u.cmd_key), {"AES Auth ID Encryption"});
    next.push_back(std::move(u));
  }
  // The new list is built before the lock is taken, so readers wait just for the move. seen_ is
  // left alone: ids spent before an update stay recorded.
  std::lock_guard lk(mu_);
  users_ = std::move(next);
}

bool Authenticator::Seen(const std::array<uint8_t, 16>& id, int64_t now) {
  std::lock_guard lk(mu_);
  // Sweeps run at most once per 30 seconds, so an expired entry may still be in the map when its
  // id returns. Stored at 1000, it expires at 1240; if the last sweep was at 1230, a lookup at
  // 1245 finds it, renews it to 1485 and reports it unseen.
  if (now >= next_sweep_) {
    for (auto it = seen_.begin(); it != seen_.end();) it = it->second <= now ? seen_.erase(it) : std::next(it);
    next_sweep_ = now + 30;
  }
  auto [it, fresh] = seen_.emplace(std::string(SV(id.data(), 16)), now + 240);
  if (!fresh && it->second <= now) {
    it->second = now + 240;
    return false;
  }
  return !fresh;
}

Task<Result<Authenticator::Found>> Authenticator::ReadRequest(net::Conn& r) {
  std::array<uint8_t, 16 + 18 + 8> head;
  auto rd = co_await net::ReadFull(r, std::as_writable_bytes(std::span(head)));
  if (!rd) co_return Fail(rd.error());
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  std::vector<User> users;
  {
    // Copied so that the lock is not held across the awaits below, and so that user keeps pointing
    // at a live entry if UpdateUsers runs meanwhile.
    std::lock_guard lk(mu_);
    users = users_;
  }
  const User* user = nullptr;
  // The id names no user, so keys are tried in turn until one fits; a wrong key gives noise that
  // the CRC is there to reject. The work grows with the number of users.
  for (const auto& u : users) {
    uint8_t plain[16];
    AesEcbDecrypt(U8(u.auth_key), head.data(), plain);
    uint32_t crc = static_cast<uint32_t>(crc32(0, plain, 12));
    uint32_t got = uint32_t(plain[12]) << 24 | uint32_t(plain[13]) << 16 | uint32_t(plain[14]) << 8 | plain[15];
    if (crc != got) continue;
    int64_t ts = 0;
    for (int i = 0; i < 8; ++i) ts = ts << 8 | plain[i];
    // At now 1000, stamps from 880 to 1120 pass.
    if (ts < now - 120 || ts > now + 120) continue;
    user = &u;
    break;
  }
  if (!user) co_return Fail(ErrAuth);
  std::array<uint8_t, 16> auth_id;
  std::memcpy(auth_id.data(), head.data(), 16);
  const auto aid = SV(head.data(), 16), cn = SV(head.data() + 34, 8);
  auto len_key = KDF16(U8(user->cmd_key), {"VMess Header AEAD Key_Length", aid, cn});
  auto len_iv = KDF12(U8(user->cmd_key), {"VMess Header AEAD Nonce_Length", aid, cn});
  auto len = GcmOpen(U8(len_key), U8(len_iv), Bytes(head.data() + 16, 18), Bytes(head.data(), 16));
  if (!len) co_return Fail(ErrAuth);
  // An id is spent only once its length opened: a forged copy of someone's
  // id cannot lock the owner out.
  if (Seen(auth_id, now)) co_return Fail(ErrReplay);
  const size_t n = size_t((*len)[0]) << 8 | (*len)[1];
  // A header is at most 41 + 258 + 15 + 4 bytes.
  if (n < 42 || n > 400) co_return Fail(ErrHeader);
  // n counts the header without its tag, hence 16 more.
  std::vector<uint8_t> sealed(n + 16);
  rd = co_await net::ReadFull(r, std::as_writable_bytes(std::span(sealed)));
  if (!rd) co_return Fail(rd.error());
  auto key = KDF16(U8(user->cmd_key), {"VMess Header AEAD Key", aid, cn});
  auto iv = KDF12(U8(user->cmd_key), {"VMess Header AEAD Nonce", aid, cn});
  auto plain = GcmOpen(U8(key), U8(iv), sealed, Bytes(head.data(), 16));
  if (!plain) co_return Fail(ErrHeader);
  auto h = ParseRequestHeader(std::as_bytes(std::span(*plain)));
  if (!h) co_return Fail(h.error());
  co_return Found{user->name, std::move(*h)};
}

// Nothing random goes in: the same h gives the same 38 bytes, 18 for the sealed length and 20 for
// the four header bytes with their tag.
std::vector<std::byte> SealAEADResponse(const RequestHeader& h) {
  auto key = ResponseKey(h.body_key, true);
  auto iv = ResponseKey(h.body_iv, true);
  const uint8_t plain[4] = {h.response_auth, 0, 0, 0};
  auto len_key = KDF16(U8(key), {"AEAD Resp Header Len Key"});
  auto len_iv = KDF12(U8(iv), {"AEAD Resp Header Len IV"});
  const uint8_t len[2] = {0, 4};
  auto sealed_len = GcmSeal(U8(len_key), U8(len_iv), Bytes(len, 2), {});
  auto pkey = KDF16(U8(key), {"AEAD Resp Header Key"});
  auto piv = KDF12(U8(iv), {"AEAD Resp Header IV"});
  auto sealed = GcmSeal(U8(pkey), U8(piv), Bytes(plain, 4), {});
  sealed_len.insert(sealed_len.end(), sealed.begin(), sealed.end());
  return AsStd(sealed_len);
}

// Consumes exactly the response header, so the next read from r starts at the body.
Task<Result<>> ReadAEADResponse(net::Conn& r, const RequestHeader& h) {
  auto key = ResponseKey(h.body_key, true);
  auto iv = ResponseKey(h.body_iv, true);
  std::array<uint8_t, 18> sl;
  auto rd = co_await net::ReadFull(r, std::as_writable_bytes(std::span(sl)));
  if (!rd) co_return Fail(rd.error());
  auto len_key = KDF16(U8(key), {"AEAD Resp Header Len Key"});
  auto len_iv = KDF12(U8(iv), {"AEAD Resp Header Len IV"});
  auto len = GcmOpen(U8(len_key), U8(len_iv), sl, {});
  if (!len) co_return Fail(ErrResponse);
  const size_t n = size_t((*len)[0]) << 8 | (*len)[1];
  // The lower bound guarantees that the first byte, compared below, exists. Bytes after it are
  // accepted without being looked at, up to 259 in total.
  if (n < 4 || n > 4 + 255) co_return Fail(ErrResponse);
  std::vector<uint8_t> sealed(n + 16);
  rd = co_await net::ReadFull(r, std::as_writable_bytes(std::span(sealed)));
  if (!rd) co_return Fail(rd.error());
  auto pkey = KDF16(U8(key), {"AEAD Resp Header Key"});
  auto piv = KDF12(U8(iv), {"AEAD Resp Header IV"});
  auto plain = GcmOpen(U8(pkey), U8(piv), sealed, {});
  if (!plain || (*plain)[0] != h.response_auth) co_return Fail(ErrResponse);
  co_return Ok();
}

}  // namespace nimbra::vmess
