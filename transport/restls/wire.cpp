// Keys, scripts and records: no I/O, so the fuzz target reaches all of it.
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "component/tlsengine/crypto.h"
#include "transport/restls/restls.h"
#include "transport/shadowsocks/ss2022/blake3.h"

namespace nimbra::restls {

namespace {

// Prefix copies exactly 16 bytes of a label without looking at its size, so both labels must stay
// 16 characters long. The text feeds the tags and masks, so both peers must use the same one.
constexpr std::string_view kToServer = "client-to-server";
constexpr std::string_view kToClient = "server-to-client";

std::span<const std::byte> AsBytes(ByteView v) { return std::as_bytes(v); }

ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// server_random || magic || counter: what every tag and mask starts with.
std::array<uint8_t, 56> Prefix(const Session& s, Direction d, uint64_t counter) {
  std::array<uint8_t, 56> p{};
  std::memcpy(p.data(), s.server_random.data(), 32);
  std::memcpy(p.data() + 32, (d == Direction::kClientToServer ? kToServer : kToClient).data(), 16);
  // The counter goes in big-endian at bytes 48 to 55: 258 ends in 01 02. The label before it gives
  // the two directions different tags at the same counter.
  for (int i = 0; i < 8; i++) p[48 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return p;
}

// The four mask bytes depend on at most the first 32 bytes of the body, padding included. The
// sender must therefore fill the body before calling this, and the receiver can compute the same
// mask from the body as it arrived.
std::array<uint8_t, 4> Mask(const Session& s, ByteView prefix, ByteView body) {
  auto m = Mac(s.key, {prefix, body.first(std::min<size_t>(32, body.size()))});
  return {m[0], m[1], m[2], m[3]};
}

// The tag covers the TLS header with any nonce, the masked length and command, and the whole body.
// For the first record the client Finished is mixed in as well, so both ends must agree on which
// record is first.
std::array<uint8_t, 32> Auth(const Session& s, ByteView prefix, bool first, ByteView hdr, ByteView masked,
                             ByteView body) {
  return Mac(s.key, {prefix, first ? ByteView(s.client_finished) : ByteView(), hdr, masked, body});
}

// Takes the leading digits off t and leaves the rest for the caller. The limit of six digits,
// leading zeros included, keeps the value at 999999 or less, so from_chars cannot overflow.
Result<uint32_t> Number(std::string_view& t) {
  size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') n++;
  if (n == 0 || n > 6) return Failf("a number of at most 6 digits expected");
  uint32_t v = 0;
  std::from_chars(t.data(), t.data() + n, v);
  t.remove_prefix(n);
  return v;
}

// Reads a length, then optionally ~range or ?range, then optionally <count. With ~ the range is
// kept in the line; with ? one length is drawn now and the range becomes 0. So "200?100<2" gives a
// fixed length between 200 and 299 and a response count of 2.
Result<ScriptLine> Line(std::string_view t, std::mt19937_64& rng) {
  ScriptLine l;
  NIMBRA_TRY(uint32_t len, Number(t));
  uint32_t range = 0;
  bool fixed = false;
  if (!t.empty() && (t[0] == '~' || t[0] == '?')) {
    fixed = t[0] == '?';
    t.remove_prefix(1);
    NIMBRA_TRY(range, Number(t));
  }
  uint32_t response = 0;
  if (!t.empty() && t[0] == '<') {
    t.remove_prefix(1);
    NIMBRA_TRY(response, Number(t));
  }
  if (!t.empty()) return Failf("unexpected {:?}", t);
  // Checked before the draw below, which adds at most range - 1, so a drawn length stays within
  // the limit too. Two six-digit numbers cannot overflow the sum.
  if (len + range > kMaxBody) return Failf("length {} + {} over {}", len, range, kMaxBody);
  if (response > kMaxResponse) return Failf("response count {} over {}", response, kMaxResponse);
  if (fixed) {
    // A range of 0 is allowed, and the test avoids a remainder by zero.
    len += range ? static_cast<uint32_t>(rng() % range) : 0;
    range = 0;
  }
  l.length = static_cast<uint16_t>(len);
  l.range = static_cast<uint16_t>(range);
  l.response = static_cast<uint8_t>(response);
  return l;
}

}  // namespace

Key DeriveKey(std::string_view password) {
  Key k{};
  blake3::DeriveKey("restls-traffic-key", AsBytes(View(password)), std::as_writable_bytes(std::span(k)));
  return k;
}

// Keyed BLAKE3 over the parts back to back. No lengths are hashed between them, so {a, b} gives
// the same result as one part holding a followed by b; the order of the parts matters.
std::array<uint8_t, 32> Mac(const Key& k, std::initializer_list<ByteView> parts) {
  blake3::Hasher h(std::as_bytes(std::span<const uint8_t, 32>(k)));
  for (auto p : parts) h.Update(AsBytes(p));
  std::array<uint8_t, 32> out{};
  h.Finalize(std::as_writable_bytes(std::span(out)));
  return out;
}

// Spaces are removed first, even inside a number, so "1 0" reads as 10. Empty items are skipped
// and do not count toward the limit, and an empty text gives an empty script. The first bad line
// fails the whole script.
Result<Script> ParseScript(std::string_view text, std::mt19937_64& rng) {
  std::string t;
  for (char c : text)
    if (c != ' ') t.push_back(c);
  Script s;
  std::string_view rest = t;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto tok = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (tok.empty()) continue;
    if (s.size() == kMaxScriptLines) return Failf("restls-script: more than {} lines", kMaxScriptLines);
    auto l = Line(tok, rng);
    if (!l) return Fail(l.error().WithText(fmt::format("restls-script: line {:?}: {}", tok, l.error().Message())));
    s.push_back(*l);
  }
  return s;
}

namespace {

// Tells whether records in this direction carry eight explicit nonce bytes after the TLS header,
// as TLS 1.2 AES-GCM records do. SealRecord and OpenRecord both size their header from it.
bool HasNonce(const Session& s, Direction d) {
  return d == Direction::kClientToServer ? s.nonce_to_server : s.nonce_to_client;
}

}  // namespace

// Appends one record to out: TLS header, optional nonce, tag, masked length and command, data,
// random padding. The order of steps is fixed: the mask needs the finished body, and the tag needs
// the masked bytes. The length fields have 16 bits, so the caller has to keep the payload within
// 65535.
void SealRecord(Bytes& out, const Session& s, Direction d, uint64_t counter, bool first, ByteView data, size_t padding,
                Command cmd) {
  const size_t hdr = kTlsHeader + (HasNonce(s, d) ? 8 : 0);
  const size_t body_len = data.size() + padding;
  const size_t at = out.size();
  // The resize may move the buffer, so rec is taken only afterwards, and data must not point into
  // out.
  out.resize(at + hdr + kRecordHeader + body_len);
  uint8_t* rec = out.data() + at;
  const size_t payload = hdr - kTlsHeader + kRecordHeader + body_len;
  rec[0] = 0x17;
  rec[1] = 3;
  rec[2] = 3;
  rec[3] = static_cast<uint8_t>(payload >> 8);
  rec[4] = static_cast<uint8_t>(payload);
  // The nonce is counter + 1 in big-endian, so the record with counter 0 carries 00 00 00 00 00 00
  // 00 01.
  for (size_t i = kTlsHeader; i < hdr; i++) rec[i] = static_cast<uint8_t>((counter + 1) >> (8 * (hdr - 1 - i)));
  uint8_t* body = rec + hdr + kRecordHeader;
  if (!data.empty()) std::memcpy(body, data.data(), data.size());
  if (padding) tlsengine::RandomBytes(body + data.size(), padding);
  const auto pre = Prefix(s, d, counter);
  const ByteView body_view(body, body_len);
  const auto mask = Mask(s, pre, body_view);
  uint8_t* masked = rec + hdr + kAuthLen;
  masked[0] = static_cast<uint8_t>(data.size() >> 8) ^ mask[0];
  masked[1] = static_cast<uint8_t>(data.size()) ^ mask[1];
  masked[2] = cmd.kind ^ mask[2];
  masked[3] = cmd.n ^ mask[3];
  const auto auth = Auth(s, pre, first, ByteView(rec, hdr), ByteView(masked, 4), body_view);
  std::memcpy(rec + hdr, auth.data(), kAuthLen);
}

// Reverses SealRecord for one whole record; the counter, direction and first flag must match the
// sender's. Each failure gives the same ErrRecord, whichever check failed.
Result<Opened> OpenRecord(ByteView rec, const Session& s, Direction d, uint64_t counter, bool first) {
  const size_t hdr = kTlsHeader + (HasNonce(s, d) ? 8 : 0);
  // The size test comes first, so the header reads and the subtraction stay in range. The two
  // version bytes are not compared here, but the tag covers them.
  if (rec.size() < hdr + kRecordHeader || rec[0] != 0x17 || (size_t{rec[3]} << 8 | rec[4]) != rec.size() - kTlsHeader)
    return Fail(ErrRecord);
  for (size_t i = kTlsHeader; i < hdr; i++)
    if (rec[i] != static_cast<uint8_t>((counter + 1) >> (8 * (hdr - 1 - i)))) return Fail(ErrRecord);
  const auto pre = Prefix(s, d, counter);
  const auto masked = rec.subspan(hdr + kAuthLen, 4);
  const auto body = rec.subspan(hdr + kRecordHeader);
  const auto auth = Auth(s, pre, first, rec.first(hdr), masked, body);
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The length and command are
  // unmasked only after the tag matches.
  if (CRYPTO_memcmp(auth.data(), rec.data() + hdr, kAuthLen) != 0) return Fail(ErrRecord);
  const auto mask = Mask(s, pre, body);
  const size_t len = size_t(masked[0] ^ mask[0]) << 8 | (masked[1] ^ mask[1]);
  const Command cmd{static_cast<uint8_t>(masked[2] ^ mask[2]), static_cast<uint8_t>(masked[3] ^ mask[3])};
  // Whatever follows len in the body is padding: a body of 150 with a length of 100 drops 50
  // bytes. Kind 0 takes no argument, so its n must be 0.
  if (len > body.size() || cmd.kind > 1 || (cmd.kind == 0 && cmd.n != 0)) return Fail(ErrRecord);
  return Opened{body.first(len), cmd};
}

// The first 16 bytes are a MAC over each group number and key, in the order of the hello, followed
// by any PSK identities. The last 16 are random, so a peer can recompute only the first half.
Result<std::array<uint8_t, 32>> SessionId13(const Key& k, ByteView key_share_body, ByteView psk_body) {
  tlsengine::Reader shares(key_share_body);
  auto list = shares.Take(shares.U16());
  if (!shares.Done()) return Failf("restls: malformed key_share");
  Bytes material;
  tlsengine::Reader r(list);
  while (r.Ok() && !r.Empty()) {
    uint16_t group = r.U16();
    auto key = r.Take(r.U16());
    if (!r.Ok()) break;
    material.push_back(static_cast<uint8_t>(group >> 8));
    material.push_back(static_cast<uint8_t>(group));
    material.insert(material.end(), key.begin(), key.end());
  }
  if (!r.Done()) return Failf("restls: malformed key_share");
  if (!psk_body.empty()) {
    tlsengine::Reader p(psk_body);
    // Only the identities are read and their ticket ages are skipped. The binders stay unread,
    // hence Ok rather than Done below; TLS 1.3 computes them over the hello that already contains
    // this session id.
    tlsengine::Reader ids(p.Take(p.U16()));
    if (!p.Ok()) return Failf("restls: malformed pre_shared_key");
    while (ids.Ok() && !ids.Empty()) {
      auto id = ids.Take(ids.U16());
      ids.U32();
      if (!ids.Ok()) break;
      material.insert(material.end(), id.begin(), id.end());
    }
    if (!ids.Done()) return Failf("restls: malformed pre_shared_key");
  }
  auto tag = Mac(k, {material});
  std::array<uint8_t, 32> sid{};
  std::memcpy(sid.data(), tag.data(), 16);
  tlsengine::RandomBytes(sid.data() + 16, 16);
  return sid;
}

// Without a ticket the three MACs fill 11 + 11 + 10 = 32 bytes. An empty key still fills its slot,
// with the MAC of no bytes.
std::array<uint8_t, 32> SessionId12(const Key& k, ByteView x25519, ByteView p256, ByteView p384, ByteView ticket) {
  std::array<uint8_t, 32> sid{};
  auto a = Mac(k, {x25519}), b = Mac(k, {p256}), c = Mac(k, {p384});
  if (ticket.empty()) {
    std::memcpy(sid.data(), a.data(), 11);
    std::memcpy(sid.data() + 11, b.data(), 11);
    std::memcpy(sid.data() + 22, c.data(), 10);
    return sid;
  }
  // With a ticket each key gets eight bytes and the ticket the last eight.
  auto t = Mac(k, {ticket});
  std::memcpy(sid.data(), a.data(), 8);
  std::memcpy(sid.data() + 8, b.data(), 8);
  std::memcpy(sid.data() + 16, c.data(), 8);
  std::memcpy(sid.data() + 24, t.data(), 8);
  return sid;
}

std::optional<ServerHelloFacts> ParseServerHello(ByteView record) {
  if (record.size() < kTlsHeader || record[0] != 0x16) return std::nullopt;
  tlsengine::Reader r(record.subspan(kTlsHeader));
  if (r.U8() != 2) return std::nullopt;
  // The message may go on in the next record: only its head is read.
  r.U24();
  r.U16();
  ServerHelloFacts f;
  auto random = r.Take(32);
  r.Take(r.U8());
  f.suite = r.U16();
  r.U8();
  // The random, suite and compression byte must all be present before anything is copied. Trouble
  // in the extensions further on is no failure: the facts read so far are still returned.
  if (!r.Ok()) return std::nullopt;
  std::memcpy(f.random.data(), random.data(), 32);
  tlsengine::Reader ext(r.Take(r.U16()));
  while (r.Ok() && ext.Ok() && !ext.Empty()) {
    uint16_t type = ext.U16();
    auto body = ext.Take(ext.U16());
    // Extension 43 is supported_versions, and 3, 4 is TLS 1.3. The older version field skipped
    // above cannot tell, since a TLS 1.3 server writes the TLS 1.2 value there.
    if (type == 43 && body.size() == 2 && body[0] == 3 && body[1] == 4) f.tls13 = true;
  }
  return f;
}

// The ECDHE suites with AES-GCM for RSA and ECDSA certificates; any other suite gives false.
bool GcmSuite12(uint16_t suite) { return suite == 0xc02f || suite == 0xc02b || suite == 0xc030 || suite == 0xc02c; }

}  // namespace nimbra::restls
