/*
 * Implements the client side of the OpenVPN wire protocol as functions over byte buffers, with no
 * socket work of its own. ClientConfig::Prepare normalises and checks the settings and decodes the
 * tls-crypt key, which TLSCrypt then uses to wrap and unwrap the control packets built by
 * ControlPacket. The key-method 2 records carry each side's random values, and
 * DeriveClientKeyMaterial needs both sides' values plus both session ids before it can produce
 * data keys. DataChannel takes those keys and seals or opens data packets, keeping the send
 * counter and the replay window under one mutex. ParsePushReply turns the server's option list
 * into addresses, routes, DNS servers and a peer id.
 */
#include "transport/openvpn/codec.h"

#include <lzo/lzo1x.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace nimbra::openvpn {

namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
bool Blank(std::string_view s) { return Trim(s).empty(); }
// Looks only for the markers, with END searched from the position of BEGIN onward, so a reversed
// pair fails. The base64 body between them is not decoded here.
bool HasPEMBlock(std::string_view s) {
  auto b = s.find("-----BEGIN ");
  return b != std::string_view::npos && s.find("-----END ", b) != std::string_view::npos;
}

// Appends in network byte order: 0x01020304 becomes 01 02 03 04. StoreU32 writes the same order
// into existing memory and U32 reads it back.
void PutU32(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16), p[2] = static_cast<uint8_t>(v >> 8),
  p[3] = static_cast<uint8_t>(v);
}
uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void Append(Bytes& b, View v) { b.insert(b.end(), v.begin(), v.end()); }

Result<> RandomFill(uint8_t* p, size_t n) {
  if (n && RAND_bytes(p, static_cast<int>(n)) != 1) return Fail(Error::New("crypto/rand: random source failed"));
  return Ok();
}

const char* kCiphers[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "AES-128-CBC",
                          "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
const char* kAuths[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

bool IsAEADCipher(const std::string& c) {
  return c == "AES-128-GCM" || c == "AES-192-GCM" || c == "AES-256-GCM" || c == "CHACHA20-POLY1305";
}

const EVP_MD* AuthDigest(const std::string& a) {
  if (a == "MD5") return EVP_md5();
  if (a == "SHA1") return EVP_sha1();
  if (a == "SHA256") return EVP_sha256();
  if (a == "SHA384") return EVP_sha384();
  if (a == "SHA512") return EVP_sha512();
  return nullptr;
}

// Every byte compared, no early exit.
bool ConstantEqual(const uint8_t* a, const uint8_t* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// Computes one HMAC over a followed by b, as if they were joined, so the caller need not copy
// header and plaintext into a single buffer. The key must hold 32 bytes.
void HmacSha256(const uint8_t* key, View a, View b, uint8_t out[32]) {
  unsigned int n = 32;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(c, key, 32, params);
  if (!a.empty()) EVP_MAC_update(c, a.data(), a.size());
  if (!b.empty()) EVP_MAC_update(c, b.data(), b.size());
  size_t outl = n;
  EVP_MAC_final(c, out, &outl, 32);
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
}

// Counter mode XORs a keystream, so this one encrypt call serves both Wrap and Unwrap. It reads 16
// bytes of iv and writes exactly in.size() bytes to out. Empty input returns early and leaves out
// untouched.
Result<> AesCtr(const uint8_t* key, const uint8_t* iv, View in, uint8_t* out) {
  if (in.empty()) return Ok();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(c, out, &n, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return Fail(Error::New("tls-crypt: cipher failure"));
  return Ok();
}

// Writes a 16-bit big-endian length, the bytes and a closing NUL, with the NUL counted in the
// length: "abc" becomes 00 04 61 62 63 00. An empty string is just 00 00, without a NUL.
void AppendString(Bytes& b, std::string_view s) {
  if (s.empty()) {
    b.push_back(0), b.push_back(0);
    return;
  }
  // One byte is kept for the NUL, so the largest stored length is 65535, which still fits the two
  // length bytes. Longer input is cut without an error.
  if (s.size() > 65534) s = s.substr(0, 65534);
  size_t l = s.size() + 1;
  b.push_back(static_cast<uint8_t>(l >> 8));
  b.push_back(static_cast<uint8_t>(l));
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

const ErrorKind ErrStringTruncated{"openvpn string truncated"};

// Returns the string together with the offset just past it, so calls can be chained over
// consecutive strings. The first size check must come before the subtraction below, which would
// otherwise wrap around on a short buffer.
Result<std::pair<std::string, size_t>> ReadString(View b, size_t off) {
  if (b.size() < off + 2) return Fail(ErrStringTruncated);
  size_t l = size_t(b[off]) << 8 | b[off + 1];
  if (l == 0) return std::make_pair(std::string(), off + 2);
  if (b.size() - off - 2 < l) return Fail(ErrStringTruncated);
  const char* p = reinterpret_cast<const char*>(b.data() + off + 2);
  size_t n = l;
  // Drops a single closing NUL if there is one, while the returned offset still counts it. A peer
  // that leaves the NUL out is therefore accepted as well.
  if (p[n - 1] == 0) n--;
  return std::make_pair(std::string(p, n), off + 2 + l);
}

Bytes HmacOf(const EVP_MD* md, View key, View data) {
  Bytes out(EVP_MD_size(md));
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// This is the P_hash expansion of TLS 1.0: a starts as HMAC(seed), each output block is HMAC(a +
// seed), and a is then replaced by HMAC(a). Whole blocks are appended until n is reached and the
// surplus is cut. For n = 48, MD5 gives exactly three blocks of 16, while SHA1 gives three of 20,
// cut from 60 to 48.
Bytes PHash(const EVP_MD* md, View secret, View seed, size_t n) {
  Bytes out;
  Bytes a = HmacOf(md, secret, seed);
  while (out.size() < n) {
    Bytes in = a;
    Append(in, seed);
    Bytes blk = HmacOf(md, secret, in);
    Append(out, blk);
    a = HmacOf(md, secret, a);
  }
  out.resize(n);
  return out;
}

EVP_MAC_CTX* NewHmac(const std::string& digest, View key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return nullptr;
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so the fetched handle can be released
  // here whatever happens next.
  EVP_MAC_free(mac);
  if (!c) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest.c_str()), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(c, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(c);
    return nullptr;
  }
  return c;
}

// One HMAC over data with a keyed context, reused (re-initialised with its key).
bool HmacWith(EVP_MAC_CTX* c, View data, uint8_t* out, size_t size) {
  size_t n = 0;
  return EVP_MAC_init(c, nullptr, 0, nullptr) == 1 && EVP_MAC_update(c, data.data(), data.size()) == 1 &&
         EVP_MAC_final(c, out, &n, size) == 1 && n == size;
}

// Creates a context with the key set up but no IV, so that CBCRun can supply a fresh IV for each
// packet without repeating the key setup. The caller owns the result; null means a bad key size or
// a failed init.
EVP_CIPHER_CTX* NewCBC(View key, bool enc) {
  const EVP_CIPHER* ci = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc()
                                                                                : EVP_aes_256_cbc();
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return nullptr;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex(c, ci, nullptr, key.data(), nullptr, enc ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  // DataChannel adds and checks the padding itself. With OpenSSL's padding left on, a decrypting
  // update would hold back the last block and the length check in CBCRun would fail.
  EVP_CIPHER_CTX_set_padding(c, 0);
  return c;
}

// The null cipher and key and the direction -1 keep what NewCBC set, so only the IV changes. n
// must be a multiple of 16, since a partial block would stay buffered and make l differ from n.
// Both callers pass the same pointer for in and out.
bool CBCRun(EVP_CIPHER_CTX* c, const uint8_t* iv, const uint8_t* in, size_t n, uint8_t* out) {
  int l = 0;
  return EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) == 1 &&
         EVP_CipherUpdate(c, out, &l, in, static_cast<int>(n)) == 1 && size_t(l) == n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

Result<> ClientConfig::Prepare() {
  RemoteHost = Trim(RemoteHost);
  {
    std::string p = Lower(Trim(Proto));
    if (p.empty()) p = "udp";
    if (p == "tcp" || p == "tcp4" || p == "tcp-client" || p == "tcp4-client") p = "tcp";
    if (p == "udp4") p = "udp";
    Proto = p;
  }
  Dev = Dev.empty() ? "tun" : Lower(Trim(Dev));
  {
    std::string c = Upper(Trim(Cipher));
    if (c.empty()) c = "AES-128-GCM";
    if (c == "AES-CBC") c = "AES-128-CBC";
    Cipher = c;
  }
  {
    std::string a = Upper(Trim(Auth));
    if (a.empty()) a = "SHA256";
    if (a == "SHA-1") a = "SHA1";
    Auth = a;
  }
  {
    std::string z = Lower(Trim(CompLZO));
    if (z == "adaptive") z = "yes";
    CompLZO = z;
  }
  // Validation has to follow the normalisation, because it matches Dev, Proto, Cipher and Auth by
  // exact text. It also precedes the key decoding, so a bad basic setting is reported first.
  NIMBRA_TRY_VOID(ValidateInstallScriptSubset());
  if (!Blank(TLSCrypt)) {
    auto k = DecodeStaticKey(TLSCrypt);
    if (!k) return Fail(k.error().WithText("parse tls-crypt key: " + k.error().Message()));
    TLSCryptKey = std::move(*k);
  }
  return Ok();
}

// Changes nothing and returns the first problem found. It expects the canonical values that
// Prepare produces; a lower-case cipher name, for instance, would be refused here.
Result<> ClientConfig::ValidateInstallScriptSubset() const {
  if (RemoteHost.empty() || RemotePort == 0) return Fail(Error::New("openvpn config requires remote host and port"));
  if (Dev != "tun") return Failf("unsupported openvpn dev \"{}\": only dev tun is supported", Dev);
  if (Proto != "udp" && Proto != "tcp")
    return Failf("unsupported openvpn proto \"{}\": only udp and tcp are supported", Proto);
  if (std::find(std::begin(kCiphers), std::end(kCiphers), Cipher) == std::end(kCiphers))
    return Failf("unsupported openvpn cipher \"{}\": only {}, {}, {}, {}, {}, {} and {} are supported", Cipher,
                 kCiphers[0], kCiphers[1], kCiphers[2], kCiphers[3], kCiphers[4], kCiphers[5], kCiphers[6]);
  if (std::find(std::begin(kAuths), std::end(kAuths), Auth) == std::end(kAuths))
    return Failf("unsupported openvpn auth \"{}\": only {}, {}, {}, {} and {} are supported", Auth, kAuths[0],
                 kAuths[1], kAuths[2], kAuths[3], kAuths[4]);
  if (Blank(CA)) return Failf("openvpn config requires inline <{}> block", "ca");
  if (!HasPEMBlock(CA)) return Fail(Error::New("inline <ca> block is not PEM"));
  // Two ways to authenticate are accepted: a certificate with its key, or a username. Setting just
  // one of cert and key is an error even if a username is present, and a username may accompany a
  // complete pair.
  if (!Blank(Cert) || !Blank(Key)) {
    if (Blank(Cert) || Blank(Key))
      return Fail(Error::New("openvpn cert and key must both be set when using client certificate auth"));
    if (!HasPEMBlock(Cert)) return Fail(Error::New("inline <cert> block is not PEM"));
    if (!HasPEMBlock(Key)) return Fail(Error::New("inline <key> block is not PEM"));
  } else if (Blank(Username)) {
    return Fail(Error::New("openvpn requires either cert+key or username (auth-user-pass)"));
  }
  if (PingInterval.count() < 0) return Fail(Error::New("openvpn ping interval must be positive"));
  if (PingRestart.count() < 0) return Fail(Error::New("openvpn ping restart must be positive"));
  return Ok();
}

std::string ClientConfig::RemoteAddress() const {
  // A colon in the host marks an IPv6 literal, which needs brackets so that its own colons can't
  // be mistaken for the one before the port.
  std::string h = RemoteHost.find(':') != std::string::npos ? "[" + RemoteHost + "]" : RemoteHost;
  return h + ":" + std::to_string(RemotePort);
}

// Returns bytes, not bits, in the form DeriveClientKeyMaterial expects. Names not matched above
// fall through to 16, which covers the two AES-128 ciphers.
size_t ClientConfig::DataCipherKeyLength() const {
  if (Cipher == "AES-192-GCM" || Cipher == "AES-192-CBC") return 24;
  if (Cipher == "AES-256-GCM" || Cipher == "AES-256-CBC" || Cipher == "CHACHA20-POLY1305") return 32;
  return 16;
}

// Joins the hex digits of all lines before decoding, so the line width doesn't matter. Blank
// lines, lines starting with # and the BEGIN and END lines are skipped. The result must be 256
// bytes, which means 512 hex digits in total.
Result<Bytes> DecodeStaticKey(std::string_view text) {
  std::string hex;
  size_t pos = 0;
  // A last line without a newline ends at text.size(), which sets pos to size + 1 and stops the
  // loop. When pos equals the size, one more round sees an empty line and skips it.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = Trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("-----BEGIN OpenVPN Static key") || line.starts_with("-----END OpenVPN Static key")) continue;
    hex += line;
  }
  if (hex.size() % 2) return Fail(Error::New("encoding/hex: odd length hex string"));
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int h = nib(hex[2 * i]), l = nib(hex[2 * i + 1]);
    if (h < 0 || l < 0) return Failf("encoding/hex: invalid byte: U+{:04X}", h < 0 ? hex[2 * i] : hex[2 * i + 1]);
    out[i] = static_cast<uint8_t>(h << 4 | l);
  }
  if (out.size() != 256) return Failf("invalid static key length {}, expected 256 bytes", out.size());
  return out;
}

// ---------------------------------------------------------------------------
// Packets

std::string OpcodeString(Opcode op) {
  switch (op) {
    case 1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case 2: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case 3: return "P_CONTROL_SOFT_RESET_V1";
    case 4: return "P_CONTROL_V1";
    case 5: return "P_ACK_V1";
    case 6: return "P_DATA_V1";
    case 7: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case 8: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case 9: return "P_DATA_V2";
    case 10: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case 11: return "P_CONTROL_WKC_V1";
    default: return "P_UNKNOWN";
  }
}
bool IsControl(Opcode op) { return (op >= 1 && op <= 5) || op == 7 || op == 8 || op == 10 || op == 11; }
// An ack packet is a control packet without a message id of its own. Encoding and decoding both
// branch on this function, so the two sides agree on which opcodes carry an id and payload.
bool HasMessageID(Opcode op) { return IsControl(op) && op != kAckV1; }

Result<SessionID> NewSessionID() {
  SessionID s;
  NIMBRA_TRY_VOID(RandomFill(s.data(), s.size()));
  return s;
}

// Builds the part after the 9-byte header: ack count, ack ids, the remote session id, message id,
// payload. The session id is written only when there are acks, and message id and payload only for
// opcodes that have an id, so a Payload set on an ack packet is not sent.
Result<Bytes> ControlPacket::EncodePlain() const {
  if (!IsControl(Op)) return Failf("opcode {} is not a control opcode", OpcodeString(Op));
  // The count travels in one byte, so 255 ids is the limit. A larger number would be truncated and
  // the receiver would misread everything after it.
  if (AckIDs.size() >= 256) return Failf("too many ack ids: {}", AckIDs.size());
  Bytes b;
  b.reserve(1 + 4 * AckIDs.size() + 8 + 4 + Payload.size());
  b.push_back(static_cast<uint8_t>(AckIDs.size()));
  for (auto id : AckIDs) PutU32(b, id);
  if (!AckIDs.empty()) Append(b, AckRemoteSession);
  if (HasMessageID(Op)) {
    PutU32(b, MessageID);
    Append(b, Payload);
  }
  return b;
}

// The header is one opcode and key id byte plus the 8-byte local session. With crypt set, the body
// is authenticated and encrypted; without it, the body follows as is and packet_id and time are
// not used.
Result<Bytes> ControlPacket::Encode(const TLSCrypt* crypt, uint32_t packet_id, uint32_t time) const {
  NIMBRA_TRY(auto plain, EncodePlain());
  Bytes hdr;
  hdr.push_back(OpcodeKeyID(Op, KeyID));
  Append(hdr, LocalSession);
  if (crypt) return crypt->Wrap(hdr, packet_id, time, plain);
  Append(hdr, plain);
  return hdr;
}

// Reverses EncodePlain. Each length check runs before the read it covers, which keeps off at or
// below p.size() so that the later subtractions can't wrap. With two acks the ids end at offset 9,
// the session at 17 and the message id at 21, where the payload starts.
Result<DecodedPlain> DecodeControlPlain(Opcode op, View p) {
  if (p.empty()) return Fail(Error::New("control payload too short"));
  DecodedPlain d;
  size_t n = p[0], off = 1;
  if (p.size() < 1 + 4 * n) return Fail(Error::New("control ack array truncated"));
  for (size_t i = 0; i < n; i++, off += 4) d.acks.push_back(U32(p.data() + off));
  if (n > 0) {
    if (p.size() - off < 8) return Fail(Error::New("control ack remote session truncated"));
    std::memcpy(d.ack_session.data(), p.data() + off, 8);
    off += 8;
  }
  if (HasMessageID(op)) {
    if (p.size() - off < 4) return Fail(Error::New("control message id truncated"));
    d.message_id = U32(p.data() + off);
    off += 4;
    d.payload.assign(p.begin() + off, p.end());
  } else if (op == kAckV1 && off != p.size()) {
    return Fail(Error::New("ack packet has trailing payload"));
  }
  return d;
}

Result<DecodedControl> DecodeControlPacket(const TLSCrypt* crypt, View pkt) {
  // plain is only a view. In the tls-crypt case it points into plain_owned, which therefore has to
  // live until DecodeControlPlain has copied what it needs.
  Bytes hdr, plain_owned;
  View plain;
  DecodedControl out;
  if (crypt) {
    NIMBRA_TRY(auto u, crypt->Unwrap(pkt));
    if (u.header.size() != 9) return Failf("invalid control header length {}", u.header.size());
    hdr = std::move(u.header);
    plain_owned = std::move(u.plain);
    plain = plain_owned;
    out.packet_id = u.packet_id, out.time = u.time;
  } else {
    // Ten bytes are the 9-byte header plus the ack count, the smallest body there is.
    if (pkt.size() < 10) return Fail(Error::New("control packet too short"));
    hdr.assign(pkt.begin(), pkt.begin() + 9);
    plain = pkt.subspan(9);
  }
  // The first byte holds the opcode in its upper five bits and the key id in its lower three: 0x38
  // is opcode 7 with key id 0.
  Opcode op = hdr[0] >> 3;
  if (!IsControl(op)) return Failf("opcode {} is not a control opcode", OpcodeString(op));
  NIMBRA_TRY(auto d, DecodeControlPlain(op, plain));
  auto& c = out.packet;
  c.Op = op;
  c.KeyID = hdr[0] & 7;
  std::memcpy(c.LocalSession.data(), hdr.data() + 1, 8);
  c.AckIDs = std::move(d.acks);
  c.AckRemoteSession = d.ack_session;
  c.MessageID = d.message_id;
  c.Payload = std::move(d.payload);
  return out;
}

// The static key is two 128-byte halves, one per direction. Within a half the cipher key starts at
// 0 and the HMAC key at 64, and 32 bytes of each are used. The client sends with the second half
// and receives with the first; the server has them swapped, so one side's send keys are the
// other's receive keys.
Result<std::shared_ptr<TLSCrypt>> TLSCrypt::New(View key, bool client) {
  if (key.size() != 256) return Failf("invalid tls-crypt static key length {}, expected {}", key.size(), 256);
  auto t = std::make_shared<TLSCrypt>();
  const uint8_t* send = key.data() + (client ? 128 : 0);
  const uint8_t* recv = key.data() + (client ? 0 : 128);
  std::memcpy(t->enc_cipher_.data(), send, 32);
  std::memcpy(t->enc_hmac_.data(), send + 64, 32);
  std::memcpy(t->dec_cipher_.data(), recv, 32);
  std::memcpy(t->dec_hmac_.data(), recv + 64, 32);
  return t;
}

// The output is header (9), packet id (4), time (4), tag (32) and ciphertext, so the overhead
// before the ciphertext is 49 bytes. The tag is computed over the first 17 bytes and the
// plaintext, which is why it must exist before the encryption starts.
Result<Bytes> TLSCrypt::Wrap(View header, uint32_t packet_id, uint32_t time, View plain) const {
  if (header.size() != 9) return Failf("invalid tls-crypt header length {}, expected {}", header.size(), 9);
  Bytes out(header.begin(), header.end());
  PutU32(out, packet_id);
  PutU32(out, time);
  uint8_t tag[32];
  HmacSha256(enc_hmac_.data(), out, plain, tag);
  out.insert(out.end(), tag, tag + 32);
  size_t off = out.size();
  out.resize(off + plain.size());
  // The first 16 bytes of the tag serve as the counter-mode IV. The receiver finds them in the
  // packet, so no separate IV is sent.
  NIMBRA_TRY_VOID(AesCtr(enc_cipher_.data(), tag, plain, out.data() + off));
  return out;
}

// Decrypts before checking, because the tag covers the plaintext. The decrypted bytes stay in the
// local u until the tag matches, and a mismatch returns only an error. A 49-byte packet is
// accepted and yields an empty plain. The packet id and time are handed back unchecked, leaving
// replay decisions to the caller.
Result<TLSCrypt::Unwrapped> TLSCrypt::Unwrap(View p) const {
  if (p.size() <= 48) return Fail(Error::New("tls-crypt packet too short"));
  Unwrapped u;
  u.plain.resize(p.size() - 49);
  NIMBRA_TRY_VOID(AesCtr(dec_cipher_.data(), p.data() + 17, p.subspan(49), u.plain.data()));
  uint8_t tag[32];
  HmacSha256(dec_hmac_.data(), p.first(17), u.plain, tag);
  if (!ConstantEqual(tag, p.data() + 17, 32)) return Fail(ErrTLSCryptAuth);
  u.header.assign(p.begin(), p.begin() + 9);
  u.packet_id = U32(p.data() + 9);
  u.time = U32(p.data() + 13);
  return u;
}

// ---------------------------------------------------------------------------
// Key-method 2

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peer_info, std::string user,
                                                   std::string password) {
  KeyMethod2Record r;
  auto& c = r.Sources.Client;
  NIMBRA_TRY_VOID(RandomFill(c.PreMaster.data(), c.PreMaster.size()));
  NIMBRA_TRY_VOID(RandomFill(c.Random1.data(), c.Random1.size()));
  NIMBRA_TRY_VOID(RandomFill(c.Random2.data(), c.Random2.size()));
  r.Options = std::move(options), r.PeerInfo = std::move(peer_info), r.Username = std::move(user),
  r.Password = std::move(password);
  return r;
}

// The layout is four zero bytes, the method number 2, the client's three random values and then
// four strings. The strings go out as options, username, password and peer info, and empty ones
// still take their two length bytes, so the positions of the later ones hold.
Bytes KeyMethod2Record::MarshalClient() const {
  Bytes b(4, 0);
  b.push_back(2);
  Append(b, Sources.Client.PreMaster);
  Append(b, Sources.Client.Random1);
  Append(b, Sources.Client.Random2);
  AppendString(b, Options);
  AppendString(b, Username);
  AppendString(b, Password);
  AppendString(b, PeerInfo);
  return b;
}

Result<KeyMethod2Record> ParseServerKeyMethod2Record(View b) {
  // 69 is 4 zero bytes, 1 method byte and two 32-byte randoms. The server's record has no
  // pre-master value, so its randoms start right at offset 5.
  if (b.size() < 69) return Fail(Error::New("key method 2 packet too short"));
  if (b[0] || b[1] || b[2] || b[3]) return Fail(Error::New("invalid key method 2 prefix"));
  if ((b[4] & 0x0F) != 2) return Failf("unsupported key method {}", b[4]);
  KeyMethod2Record r;
  std::memcpy(r.Sources.Server.Random1.data(), b.data() + 5, 32);
  std::memcpy(r.Sources.Server.Random2.data(), b.data() + 37, 32);
  auto o = ReadString(b, 69);
  if (!o) return Fail(o.error().WithText("read options: " + o.error().Message()));
  r.Options = o->first;
  size_t off = o->second;
  // Only the options string is required. These three are read in order, and the first one that is
  // absent or cut short ends the loop, leaving it and those after it empty without failing the
  // record.
  for (auto* s : {&r.Username, &r.Password, &r.PeerInfo}) {
    auto t = ReadString(b, off);
    if (!t) break;
    *s = t->first;
    off = t->second;
  }
  return r;
}

// Builds the option summary that goes into the key-method 2 record. The arguments are compared
// exactly, so they must already be in the form Prepare produces: only "yes" turns on the lzo text,
// and any proto other than "tcp" is written as UDPv4.
std::string InstallScriptOptionsString(const std::string& proto, const std::string& cipher, const std::string& auth,
                                       const std::string& comp_lzo) {
  bool lzo = comp_lzo == "yes";
  const char* keysize = "128";
  if (cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305") keysize = "256";
  if (cipher == "AES-192-GCM" || cipher == "AES-192-CBC") keysize = "192";
  return fmt::format(
      "V4,dev-type tun,link-mtu {},tun-mtu 1500,proto {},{}cipher {},auth {},keysize {},key-method 2,tls-client",
      lzo ? "1544" : "1550", proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4", lzo ? "comp-lzo," : "", cipher, auth, keysize);
}

std::string InstallScriptPeerInfo(const std::string& comp_lzo, const std::string& cipher) {
  return fmt::format("IV_VER=Kestrum-openvpn\nIV_PROTO=6\n{}IV_CIPHERS={}\n", comp_lzo == "yes" ? "IV_LZO=1\n" : "",
                     cipher);
}

// This is the TLS 1.0 pseudo-random function: the MD5 and SHA1 expansions of the label and seed
// are XORed, each keyed with one half of the secret. An odd-length secret shares its middle byte,
// so 5 bytes give two halves of 3, while 48 bytes split cleanly into 24 and 24.
Bytes OpenVPNPRF(View secret, std::string_view label, std::initializer_list<View> seed_parts, size_t n) {
  Bytes seed(label.begin(), label.end());
  for (auto s : seed_parts) Append(seed, s);
  size_t half = (secret.size() + 1) / 2;
  View s1 = secret.first(half), s2 = secret.last(half);
  Bytes a = PHash(EVP_md5(), s1, seed, n), b = PHash(EVP_sha1(), s2, seed, n);
  for (size_t i = 0; i < n; i++) a[i] ^= b[i];
  return a;
}

// Runs two stages: the pre-master and both first randoms give a 48-byte master, then the master,
// both second randoms and both session ids give 256 bytes of keys. The order of the seed parts,
// client before server, must match the peer's or the keys will differ.
Result<KeyMaterial> DeriveClientKeyMaterial(size_t key_len, const KeySource2& src, const SessionID& client,
                                            const SessionID& server) {
  if (key_len != 16 && key_len != 24 && key_len != 32) return Failf("unsupported data cipher key length {}", key_len);
  Bytes master = OpenVPNPRF(src.Client.PreMaster, "OpenVPN master secret", {src.Client.Random1, src.Server.Random1}, 48);
  Bytes kb = OpenVPNPRF(master, "OpenVPN key expansion",
                        {src.Client.Random2, src.Server.Random2, client, server}, 256);
  KeyMaterial k;
  // The 256 bytes are four slots of 64: send cipher, send HMAC, receive cipher, receive HMAC. A
  // shorter cipher key takes only the front of its slot, so with key_len 16 bytes 16 to 63 go
  // unused.
  k.SendCipherKey.assign(kb.begin(), kb.begin() + key_len);
  k.SendHMACKey.assign(kb.begin() + 64, kb.begin() + 128);
  k.RecvCipherKey.assign(kb.begin() + 128, kb.begin() + 128 + key_len);
  k.RecvHMACKey.assign(kb.begin() + 192, kb.begin() + 256);
  // Wipes the intermediate secrets before their memory is released. OPENSSL_cleanse is used
  // because a plain memset on a dying buffer may be optimised away.
  OPENSSL_cleanse(master.data(), master.size());
  OPENSSL_cleanse(kb.data(), kb.size());
  return k;
}

// ---------------------------------------------------------------------------
// Data channel

bool IsPingPacket(View p) { return p.size() == 16 && std::memcmp(p.data(), kPingPayload.data(), 16) == 0; }

// The first byte tells how the rest is stored. Uncompressed data comes back as a view into p and
// decompressed data as a view into out, so the result is valid only while both buffers stay alive
// and unchanged. Empty input and unknown markers are errors.
Result<View> LZO1XDecompressSafe(View p, Bytes& out) {
  if (!p.empty() && p[0] == kLZONone) return p.subspan(1);
  if (!p.empty() && p[0] == kLZOCompressed) {
    if (p.size() == 1) return p.subspan(1);
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) return Fail(Error::New("lzo decompression failed"));
    // No packet is larger than this: a bigger output is a failure, so a
    // small packet never makes us hold more.
    out.resize(kMaxDecompressed);
    lzo_uint n = out.size();
    int rc = lzo1x_decompress_safe(p.data() + 1, p.size() - 1, out.data(), &n, nullptr);
    if (rc == LZO_E_OK) return View(out.data(), n);
  }
  return Fail(Error::New("lzo decompression failed"));
}

// The length depends on the opcode: 1 byte for P_DATA_V1, or 4 for P_DATA_V2, which adds a 3-byte
// peer id. Decrypt finds all its other offsets from this value.
Result<size_t> DataPacketHeaderSize(View p) {
  if (p.empty()) return Fail(Error::New("empty openvpn data packet"));
  Opcode op = p[0] >> 3;
  if (op == kDataV1) return 1;
  if (op == kDataV2) {
    if (p.size() < 4) return Fail(Error::New("openvpn P_DATA_V2 packet missing peer id"));
    return 4;
  }
  return Failf("not an openvpn data packet: {}", OpcodeString(op));
}

Result<std::unique_ptr<DataChannel>> DataChannel::New(const KeyMaterial& km, const std::string& cipher,
                                                      const std::string& auth, uint32_t peer_id, uint8_t key_id) {
  // Ownership is taken at once, so each early return below goes through the destructor, which
  // frees whatever contexts were already created.
  std::unique_ptr<DataChannel> d(new DataChannel());
  auto key = [](const Bytes& b) { return std::as_bytes(std::span<const uint8_t>(b)); };
  if (IsAEADCipher(cipher)) {
    d->aead_mode_ = true;
    bool chacha = cipher == "CHACHA20-POLY1305";
    auto mk = [&](const Bytes& k) { return chacha ? aead::NewChaCha20Poly1305(key(k)) : aead::NewAESGCM(key(k)); };
    auto s = mk(km.SendCipherKey);
    if (!s) return Fail(s.error().WithText("create send cipher: " + s.error().Message()));
    auto r = mk(km.RecvCipherKey);
    if (!r) return Fail(r.error().WithText("create recv cipher: " + r.error().Message()));
    d->send_aead_ = std::move(*s), d->recv_aead_ = std::move(*r);
    // In AEAD mode no HMAC is computed. The first 8 bytes of each HMAC key instead become the
    // fixed tail of the 12-byte nonce, and the packet id fills the first 4 bytes per packet. auth
    // is ignored in this branch.
    if (km.SendHMACKey.size() < 8 || km.RecvHMACKey.size() < 8)
      return Fail(Error::New("openvpn implicit IV keys are too short"));
    std::memcpy(d->send_iv_.data() + 4, km.SendHMACKey.data(), 8);
    std::memcpy(d->recv_iv_.data() + 4, km.RecvHMACKey.data(), 8);
  } else {
    if (cipher != "AES-CBC" && cipher != "AES-128-CBC" && cipher != "AES-192-CBC" && cipher != "AES-256-CBC")
      return Failf("unsupported openvpn cipher \"{}\"", cipher);
    d->send_block_ = NewCBC(km.SendCipherKey, true);
    if (!d->send_block_) return Fail(Error::New("create send cipher: crypto/aes: invalid key size"));
    d->recv_block_ = NewCBC(km.RecvCipherKey, false);
    if (!d->recv_block_) return Fail(Error::New("create recv cipher: crypto/aes: invalid key size"));
    const EVP_MD* md = AuthDigest(auth);
    if (!md) return Failf("unsupported openvpn auth \"{}\"", auth);
    d->auth_size_ = static_cast<size_t>(EVP_MD_size(md));
    // A derived HMAC slot holds 64 bytes, but the key used is cut to the digest size, for example
    // 20 bytes for SHA1 or 32 for SHA256.
    if (km.SendHMACKey.size() < d->auth_size_ || km.RecvHMACKey.size() < d->auth_size_)
      return Fail(Error::New("openvpn HMAC keys are too short"));
    d->send_mac_ = NewHmac(auth, View(km.SendHMACKey).first(d->auth_size_));
    d->recv_mac_ = NewHmac(auth, View(km.RecvHMACKey).first(d->auth_size_));
    if (!d->send_mac_ || !d->recv_mac_) return Fail(Error::New("openvpn: HMAC setup failed"));
  }
  // The header is the same for each packet of this channel, so it is built once. Only the low 24
  // bits of peer_id fit in it, which matches the limit ParsePushReply puts on a pushed peer-id.
  if (peer_id != kNoPeerID) {
    d->header_ = {OpcodeKeyID(kDataV2, key_id), static_cast<uint8_t>(peer_id >> 16), static_cast<uint8_t>(peer_id >> 8),
                  static_cast<uint8_t>(peer_id)};
    d->header_len_ = 4;
  } else {
    d->header_[0] = OpcodeKeyID(kDataV1, key_id);
    d->header_len_ = 1;
  }
  return d;
}

DataChannel::~DataChannel() {
  EVP_CIPHER_CTX_free(send_block_);
  EVP_CIPHER_CTX_free(recv_block_);
  EVP_MAC_CTX_free(send_mac_);
  EVP_MAC_CTX_free(recv_mac_);
}

// Appends one complete packet to out, after anything already there. The payload must not point
// into out, since the resize may move that storage before the payload is copied. A prefix byte is
// encrypted in front of the payload and counts toward its length.
Result<> DataChannel::Encrypt(View payload, Bytes& out, std::optional<uint8_t> prefix) {
  uint32_t id;
  {
    std::lock_guard l(mu_);
    // Taking the number under the lock gives concurrent callers different ids. That matters most
    // in AEAD mode, where the id is the changing part of the nonce and a repeat under one key
    // would break the encryption.
    id = ++send_packet_id_;
  }
  size_t plen = payload.size() + (prefix ? 1 : 0);
  size_t base = out.size();
  if (aead_mode_) {
    // header, packet id, tag, ciphertext; sealed as ciphertext||tag, then
    // the tag moves in front.
    out.resize(base + header_len_ + 4 + 16 + plen + 16);
    uint8_t* p = out.data() + base;
    std::memcpy(p, header_.data(), header_len_);
    StoreU32(p + header_len_, id);
    uint8_t* ct = p + header_len_ + 4 + 16;
    if (prefix) ct[0] = *prefix;
    if (!payload.empty()) std::memcpy(ct + (prefix ? 1 : 0), payload.data(), payload.size());
    std::array<uint8_t, 12> nonce = send_iv_;
    StoreU32(nonce.data(), id);
    auto nb = std::as_bytes(std::span<const uint8_t>(nonce));
    // The header and packet id travel in clear but are bound to the tag as associated data, so
    // changing either makes Open fail at the receiver.
    auto ad = std::as_bytes(std::span<const uint8_t>(p, header_len_ + 4));
    auto in = std::as_bytes(std::span<const uint8_t>(ct, plen));
    NIMBRA_TRY_VOID(send_aead_->Seal(nb, in, reinterpret_cast<std::byte*>(ct), ad));
    std::memcpy(p + header_len_ + 4, ct + plen, 16);
    out.resize(base + header_len_ + 4 + 16 + plen);
    return Ok();
  }
  // The encrypted part is packet id, data and padding. Padding is 1 to 16 bytes and never absent,
  // so the receiver can always read its length from the last byte. With plen 100, 104 % 16 is 8,
  // giving pad 8 and ctlen 112; with plen 12 a full block of 16 is added and ctlen is 32.
  size_t pad = 16 - ((plen + 4) % 16);
  size_t ctlen = 4 + plen + pad;
  out.resize(base + header_len_ + auth_size_ + 16 + ctlen);
  uint8_t* p = out.data() + base;
  std::memcpy(p, header_.data(), header_len_);
  uint8_t* iv = p + header_len_ + auth_size_;
  {
    std::lock_guard l(mu_);
    if (rand_buf_.empty() || rand_off_ + 16 > rand_buf_.size()) {
      rand_buf_.resize(32768);
      NIMBRA_TRY_VOID(RandomFill(rand_buf_.data(), rand_buf_.size()));
      rand_off_ = 0;
    }
    std::memcpy(iv, rand_buf_.data() + rand_off_, 16);
    rand_off_ += 16;
  }
  uint8_t* ct = iv + 16;
  StoreU32(ct, id);
  if (prefix) ct[4] = *prefix;
  if (!payload.empty()) std::memcpy(ct + 4 + (prefix ? 1 : 0), payload.data(), payload.size());
  std::memset(ct + 4 + plen, static_cast<int>(pad), pad);
  if (!CBCRun(send_block_, iv, ct, ctlen, ct)) return Fail(Error::New("openvpn CBC encryption failed"));
  // Encrypt-then-MAC: the HMAC runs last, over the IV and the finished ciphertext, and lands
  // between header and IV. The packet header is not covered by it.
  if (!HmacWith(send_mac_, View(iv, 16 + ctlen), p + header_len_, auth_size_))
    return Fail(Error::New("openvpn HMAC failed"));
  return Ok();
}

// Refuses ids seen before, using a 64-bit window in which bit 0 stands for recv_highest_ and bit d
// for the id d below it. Call it only after the packet has been authenticated, or a forged high id
// could push the window past genuine packets.
Result<> DataChannel::AcceptPacketID(uint32_t id) {
  std::lock_guard l(mu_);
  if (!recv_seen_) {
    recv_highest_ = id, recv_window_ = 1, recv_seen_ = true;
    return Ok();
  }
  if (id > recv_highest_) {
    uint32_t d = id - recv_highest_;
    // Moving from 100 to 103 shifts the window by 3 and sets bit 0. A jump of 64 or more clears
    // the history, and it needs its own case because shifting a 64-bit value by that much is
    // undefined.
    recv_window_ = d < 64 ? (recv_window_ << d) | 1 : 1;
    recv_highest_ = id;
    return Ok();
  }
  uint32_t d = recv_highest_ - id;
  // With 103 as the highest, a late 101 has d = 2 and passes once; a second 101 finds bit 2 set
  // and fails. Ids 64 or more behind are refused too, since the window can no longer tell whether
  // they were seen.
  if (d >= 64 || (recv_window_ >> d) & 1) return Failf("openvpn replayed data packet id {}", id);
  recv_window_ |= uint64_t(1) << d;
  return Ok();
}

// Works in place: the returned span points into pkt, which is overwritten. The mutex is taken only
// for the replay check, while scratch_ and the receive contexts are used outside it, so calls on
// one channel must not overlap.
Result<std::span<uint8_t>> DataChannel::Decrypt(std::span<uint8_t> pkt) {
  NIMBRA_TRY(size_t h, DataPacketHeaderSize(pkt));
  if (aead_mode_) {
    // 21 is packet id (4), tag (16) and at least one byte of ciphertext, so an empty AEAD payload
    // is refused.
    if (pkt.size() < h + 21) return Fail(Error::New("openvpn data packet too short"));
    uint32_t id = U32(pkt.data() + h);
    size_t ctlen = pkt.size() - h - 20;
    // The AEAD wants ciphertext||tag: rebuild that order in the scratch.
    if (scratch_.size() < ctlen + 16) scratch_.resize(std::max<size_t>(ctlen + 16, 2048));
    std::memcpy(scratch_.data(), pkt.data() + h + 20, ctlen);
    std::memcpy(scratch_.data() + ctlen, pkt.data() + h + 4, 16);
    std::array<uint8_t, 12> nonce = recv_iv_;
    StoreU32(nonce.data(), id);
    auto nb = std::as_bytes(std::span<const uint8_t>(nonce));
    auto ad = std::as_bytes(std::span<const uint8_t>(pkt.data(), h + 4));
    auto in = std::as_bytes(std::span<const uint8_t>(scratch_.data(), ctlen + 16));
    uint8_t* out = pkt.data() + h + 20;
    NIMBRA_TRY_VOID(recv_aead_->Open(nb, in, reinterpret_cast<std::byte*>(out), ad));
    // The id is recorded only once Open has verified the tag, which also covers the id. A
    // corrupted packet therefore can't use up an id or move the window.
    NIMBRA_TRY_VOID(AcceptPacketID(id));
    return std::span<uint8_t>(out, ctlen);
  }
  // 32 is the IV plus one cipher block, the least that can hold a packet id and padding.
  if (pkt.size() < h + auth_size_ + 32) return Fail(Error::New("openvpn CBC data packet too short"));
  uint8_t mac[64];
  View covered(pkt.data() + h + auth_size_, pkt.size() - h - auth_size_);
  // The HMAC is checked before anything is decrypted, so the padding errors below can arise only
  // for packets made with the right key. mac has 64 bytes, enough for SHA512, the longest digest
  // AuthDigest offers.
  if (!HmacWith(recv_mac_, covered, mac, auth_size_) || !ConstantEqual(mac, pkt.data() + h, auth_size_))
    return Fail(Error::New("openvpn CBC data packet HMAC authentication failed"));
  uint8_t* iv = pkt.data() + h + auth_size_;
  uint8_t* ct = iv + 16;
  size_t ctlen = pkt.size() - h - auth_size_ - 16;
  if (ctlen == 0 || ctlen % 16) return Fail(Error::New("invalid openvpn CBC ciphertext length"));
  uint8_t ivc[16];
  std::memcpy(ivc, iv, 16);
  if (!CBCRun(recv_block_, ivc, ct, ctlen, ct)) return Fail(Error::New("openvpn CBC decryption failed"));
  // The last byte gives the padding length, and all n bytes must repeat it. For ctlen 32 with a
  // last byte of 16, plen is 16, and after the 4-byte packet id 12 bytes of payload remain.
  uint8_t n = ct[ctlen - 1];
  if (n == 0 || n > 16 || n > ctlen) return Fail(Error::New("invalid openvpn CBC padding"));
  for (size_t i = 0; i < n; i++)
    if (ct[ctlen - 1 - i] != n) return Fail(Error::New("invalid openvpn CBC padding"));
  size_t plen = ctlen - n;
  if (plen < 4) return Fail(Error::New("openvpn CBC plaintext missing packet id"));
  NIMBRA_TRY_VOID(AcceptPacketID(U32(ct)));
  return std::span<uint8_t>(ct + 4, plen - 4);
}

// ---------------------------------------------------------------------------
// Pushed options

std::vector<std::string> SplitPushOptions(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  // Splits at commas, trims each item and drops empty ones, so "PUSH_REPLY,a b,, c" gives "a b"
  // and "c". There is no quoting, so an option value can't contain a comma.
  std::vector<std::string> out;
  size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    size_t c = text.find(',', pos);
    if (c == std::string_view::npos) c = text.size();
    std::string_view item = text.substr(pos, c - pos);
    pos = c + 1;
    // The message name is skipped only as the very first item. The same text later in the list is
    // returned like any other option.
    if (first && item == "PUSH_REPLY") {
      first = false;
      continue;
    }
    first = false;
    std::string t = Trim(item);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Counts the leading one bits and gives nothing if a one follows a zero: 0xFFFFFF00 is 24,
// 0xFF00FF00 has no size, and an all-zero mask is 0. Callers check that the address is IPv4 before
// calling.
std::optional<int> IPv4MaskSize(const net::IP& mask) {
  uint32_t m = mask.to_v4().to_uint();
  int ones = 0;
  bool zero = false;
  for (int i = 31; i >= 0; i--) {
    if ((m >> i) & 1) {
      if (zero) return std::nullopt;
      ones++;
    } else {
      zero = true;
    }
  }
  return ones;
}

namespace {

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> f;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i > b) f.emplace_back(s.substr(b, i - b));
  }
  return f;
}

// Parses both texts and puts the matching description in front of an error. It doesn't check the
// address family in spite of its name; both callers do that on the result.
Result<std::pair<net::IP, net::IP>> ParseV4Pair(const std::string& a, const std::string& b, const char* what_a,
                                                const char* what_b) {
  auto x = net::ParseIP(a);
  if (!x) return Fail(x.error().WithText(fmt::format("{} \"{}\": {}", what_a, a, x.error().Message())));
  auto y = net::ParseIP(b);
  if (!y) return Fail(y.error().WithText(fmt::format("{} \"{}\": {}", what_b, b, y.error().Message())));
  return std::make_pair(net::Unmap(*x), net::Unmap(*y));
}

Result<cidr::Prefix> ParseIPv4Ifconfig(const std::string& a, const std::string& m) {
  NIMBRA_TRY(auto p, ParseV4Pair(a, m, "parse pushed ipv4 address", "parse pushed ipv4 mask"));
  if (!p.first.is_v4() || !p.second.is_v4()) return Fail(Error::New("openvpn ifconfig requires ipv4 address and mask"));
  auto bits = IPv4MaskSize(p.second);
  // The second argument of ifconfig can also be the peer's address in a point-to-point setup. Such
  // a value usually isn't a contiguous mask, so it yields a single-host /32 instead of an error.
  // ParseIPv4Route is stricter and rejects it.
  return cidr::Prefix{p.first, bits ? *bits : 32};
}

Result<cidr::Prefix> ParseIPv4Route(const std::string& a, const std::string& m) {
  NIMBRA_TRY(auto p, ParseV4Pair(a, m, "parse route network", "parse route mask"));
  if (!p.first.is_v4() || !p.second.is_v4()) return Fail(Error::New("openvpn route requires ipv4 address and mask"));
  auto bits = IPv4MaskSize(p.second);
  if (!bits) return Failf("invalid route mask \"{}\"", m);
  return cidr::Prefix{p.first, *bits};
}

// address/length, the address kept as written.
Result<cidr::Prefix> ParseRawPrefix(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return Failf("prefix \"{}\": no '/'", s);
  auto ip = net::ParseIP(s.substr(0, slash));
  if (!ip) return Fail(ip.error());
  int bits = -1;
  auto len = s.substr(slash + 1);
  // Allowing at most three digits keeps stoi from overflowing and rules out signs and spaces. A
  // value such as 999 still gets through here and is stopped by IsValid below.
  if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), ::isdigit))
    return Failf("prefix \"{}\": bad bits after slash", s);
  bits = std::stoi(len);
  cidr::Prefix p{net::Unmap(*ip), bits};
  if (!p.IsValid()) return Failf("prefix \"{}\": prefix length out of range", s);
  return p;
}

}  // namespace

// Reads the options one by one and ignores those it doesn't know or that have too few arguments.
// Addresses, routes and DNS servers accumulate in the order received, while a repeated peer-id
// overwrites the earlier one.
Result<PushReply> ParsePushReply(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (!text.starts_with("PUSH_REPLY")) return Failf("unexpected openvpn push message \"{}\"", text);
  PushReply r;
  r.Raw = std::string(text);
  for (const auto& opt : SplitPushOptions(text)) {
    auto f = Fields(opt);
    if (f.empty()) continue;
    const auto& n = f[0];
    if (n == "ifconfig" && f.size() >= 3) {
      // A malformed interface address fails the whole reply, since the tunnel can't be configured
      // without it. Routes and DNS entries that don't parse are just left out, and the rest of the
      // reply still counts.
      NIMBRA_TRY(auto p, ParseIPv4Ifconfig(f[1], f[2]));
      r.Prefixes.push_back(p);
    } else if (n == "ifconfig-ipv6" && f.size() >= 2) {
      auto p = ParseRawPrefix(f[1]);
      if (!p) return Fail(p.error().WithText(fmt::format("parse pushed ipv6 address \"{}\": {}", f[1], p.error().Message())));
      r.Prefixes.push_back(*p);
    } else if (n == "route" && f.size() >= 3) {
      if (auto p = ParseIPv4Route(f[1], f[2])) r.Routes.push_back(*p);
    } else if (n == "route-ipv6" && f.size() >= 2) {
      if (auto p = ParseRawPrefix(f[1])) r.Routes.push_back(*p);
    } else if (n == "dhcp-option" && f.size() >= 3 && f[1] == "DNS") {
      if (auto ip = net::ParseIP(f[2])) r.DNS.push_back(net::Unmap(*ip));
    } else if (n == "peer-id" && f.size() >= 2) {
      const auto& v = f[1];
      // Ten digits at most means stoull can't overflow, and the range check then limits the value
      // to 24 bits, the room it has in a P_DATA_V2 header. A bad peer-id is an error rather than
      // being skipped, because the id goes into the header of the packets sent.
      bool digits = !v.empty() && v.size() <= 10 && std::all_of(v.begin(), v.end(), ::isdigit);
      uint64_t x = digits ? std::stoull(v) : 0;
      if (!digits || x > 0xFFFFFF)
        return Failf("parse pushed peer-id \"{}\": {}", v, digits ? "value out of range" : "invalid syntax");
      r.PeerID = static_cast<uint32_t>(x);
    } else if (n == "redirect-gateway") {
      r.Redirect = true;
    } else if (n == "block-ipv6") {
      r.BlockIPv6 = true;
    }
  }
  // One address of either family is enough, so a reply with only ifconfig-ipv6 passes.
  if (r.Prefixes.empty()) return Fail(Error::New("openvpn push reply missing ifconfig address"));
  return r;
}

}  // namespace nimbra::openvpn
