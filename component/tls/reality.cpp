/*
 * Client side of a REALITY handshake, plus the key and token helpers it rests on. GetRealityConn
 * builds a browser-like ClientHello, derives a shared key from one of its X25519 shares and the
 * server's configured public key, and hides an encrypted token in the session id. The certificate
 * callback then checks whether the server's leaf proves the same key. If it does, the caller gets
 * the connection; if the handshake completes without that proof, the connection goes to a
 * background HTTP/2 visit and the caller gets an error. The auth key must be stored before the
 * handshake starts, because the callback reads it.
 */
#include "component/tls/reality.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <cstring>
#include <random>

#include "common/http1/http1.h"
#include "common/task/spawn.h"
#include "common/utils/hex.h"
#include "component/tls/uclient.h"
#include "component/tls/verify.h"
#include "log/log.h"
#include "ntp/clock.h"

namespace nimbra::tls {

namespace te = tlsengine;

namespace reality {

// The 32-byte hello random is split in two: bytes 0 to 19 salt the key here, and bytes 20 to 31
// serve as the AES-GCM nonce for the session id.
te::Bytes AuthKey(te::ByteView shared, te::ByteView hello_random) {
  te::Bytes prk = te::HkdfExtract(te::Hash::kSha256, hello_random.first(20), shared);
  return te::HkdfExpand(te::Hash::kSha256, prk, te::AsView("REALITY"), 32);
}

// Borrows priv and leaves freeing it to the caller; the peer key and context are released on
// success and failure alike.
Result<te::Bytes> X25519(EVP_PKEY* priv, te::ByteView peer_public) {
  if (peer_public.size() != 32) return Failf("invalid X25519 public key");
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32);
  if (!peer) return Failf("invalid X25519 public key");
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(priv, nullptr);
  te::Bytes out(32);
  size_t n = out.size();
  // The chain stops at the first failure, a null context included, so a single cleanup path below
  // serves every outcome.
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer) == 1 &&
            EVP_PKEY_derive(c, out.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(peer);
  if (!ok) return Failf("X25519 key agreement failed");
  return out;
}

// Wraps the raw scalar in a temporary key owned by this call, then defers to the overload above.
Result<te::Bytes> X25519(te::ByteView priv, te::ByteView peer_public) {
  if (priv.size() != 32) return Failf("invalid X25519 private key");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  if (!k) return Failf("invalid X25519 private key");
  auto r = X25519(k, peer_public);
  EVP_PKEY_free(k);
  return r;
}

Result<std::array<uint8_t, 32>> X25519Public(te::ByteView priv) {
  if (priv.size() != 32) return Failf("invalid X25519 private key");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  if (!k) return Failf("invalid X25519 private key");
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  bool ok = EVP_PKEY_get_raw_public_key(k, out.data(), &n) == 1;
  EVP_PKEY_free(k);
  if (!ok) return Failf("invalid X25519 private key");
  return out;
}

// Reverses the sealing done in GetRealityConn. The session id holds 16 bytes of ciphertext
// followed by a 16-byte tag, and the length byte just before it must be 32.
Result<std::array<uint8_t, 16>> OpenSessionId(te::ByteView auth_key, te::ByteView raw) {
  if (raw.size() < kSessionIdOffset + 32 || raw[kSessionIdOffset - 1] != 32) return Failf("no REALITY session id");
  te::Bytes aad(raw.begin(), raw.end());
  std::array<uint8_t, 32> sealed{};
  std::memcpy(sealed.data(), aad.data() + kSessionIdOffset, 32);
  // The hello was sealed while its session id was still zero, so the additional data must have the
  // same 32 bytes zeroed or the tag will not match.
  std::memset(aad.data() + kSessionIdOffset, 0, 32);
  NIMBRA_TRY(auto aead, te::Aead::New(te::Cipher::kAes256Gcm, auth_key));
  std::array<uint8_t, 16> plain{};
  std::memcpy(plain.data(), sealed.data(), 16);
  // Random at offset 6; its last 12 bytes are the nonce.
  if (!aead.Open(raw.data() + 6 + 20, aad, plain.data(), 16, sealed.data() + 16)) return Failf("REALITY session id does not open");
  return plain;
}

// Checks the alphabet, not the length: a key of the wrong size is refused later by X25519, which
// insists on 32 bytes.
Result<te::Bytes> DecodeKey(std::string_view text) {
  // The unpadded form only: a padded key is refused as malformed.
  if (auto at = text.find('='); at != std::string_view::npos) return Failf("illegal base64 data at input byte {}", at);
  NIMBRA_TRY(auto raw, http1::Base64Decode(text, true));
  return te::Bytes(raw.begin(), raw.end());
}

// Text shorter than 16 digits fills the id from the left and leaves zeros after it: "ab12" gives
// ab 12 00 00 00 00 00 00.
Result<std::array<uint8_t, 8>> DecodeShortId(std::string_view text) {
  std::array<uint8_t, 8> out{};
  if (text.size() % 2) return Failf("encoding/hex: odd length hex string");
  if (text.size() > 16) return Failf("short id longer than 8 bytes");
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = utils::HexValue(text[i]), lo = utils::HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad digit of the pair: "0g" reports U+0067 'g'.
      unsigned char bad = static_cast<unsigned char>(hi < 0 ? text[i] : text[i + 1]);
      return Failf("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned>(bad), static_cast<char>(bad));
    }
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// HMAC-SHA512 yields 64 bytes, the size of an Ed25519 signature, so the value fits in a
// certificate's signature field.
te::Bytes CertificateMac(te::ByteView auth_key, te::ByteView ed25519_public) {
  unsigned n = 64;
  te::Bytes out(64);
  HMAC(EVP_sha512(), auth_key.data(), static_cast<int>(auth_key.size()), ed25519_public.data(), ed25519_public.size(),
       out.data(), &n);
  return out;
}

}  // namespace reality

namespace {

// Whether the leaf is the server's temporary certificate for this auth key.
bool ProvesKey(const Der& leaf, te::ByteView auth_key) {
  // d2i_X509 advances the pointer it is given, hence a copy and not the buffer's own. The key and
  // signature fetched below are borrowed from x and must not be used after X509_free.
  const unsigned char* p = leaf.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(leaf.size()));
  if (!x) return false;
  bool ok = false;
  EVP_PKEY* pub = X509_get0_pubkey(x);
  if (pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_ED25519) {
    uint8_t raw[32];
    size_t n = sizeof raw;
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, x);
    if (EVP_PKEY_get_raw_public_key(pub, raw, &n) == 1 && signature) {
      auto mac = reality::CertificateMac(auth_key, te::ByteView(raw, n));
      // The signature field is compared with the MAC of the certificate's own public key; it is
      // not verified as an Ed25519 signature. Only a holder of the auth key can compute that
      // value.
      ok = te::ConstantEqual(mac, te::ByteView(ASN1_STRING_get0_data(signature),
                                                static_cast<size_t>(ASN1_STRING_length(signature))));
    }
  }
  X509_free(x);
  return ok;
}

// State shared by one handshake attempt and its certificate callback: the attempt fills in
// auth_key, and the callback sets verified.
struct Verifier {
  std::string server_name;
  te::Bytes auth_key;
  bool verified = false;
};

// The nine-byte HTTP/2 frame header: 24-bit length, type, flags, 32-bit stream id. len counts the
// payload only.
void PutFrameHeader(te::Bytes& out, size_t len, uint8_t type, uint8_t flags, uint32_t stream) {
  te::Writer w(out);
  w.U24(static_cast<uint32_t>(len));
  w.U8(type);
  w.U8(flags);
  w.U32(stream);
}

// An HPACK integer with an n-bit prefix (RFC 7541 section 5.1).
void PutHpackInt(te::Bytes& out, uint8_t first, int bits, size_t v) {
  // With 4 bits max is 15, so 58 becomes 0x0F then 43 (0x2B). A value equal to max also takes the
  // long form, 15 being 0x0F 0x00, because a full prefix announces continuation bytes.
  size_t max = (1u << bits) - 1;
  if (v < max) {
    out.push_back(static_cast<uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<uint8_t>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>(v % 128 + 128));
    v /= 128;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// A literal header without indexing whose name is in the static table.
void PutHeader(te::Bytes& out, size_t name_index, std::string_view value) {
  PutHpackInt(out, 0x00, 4, name_index);
  // The clear top bit marks the value as plain octets, not Huffman coded.
  PutHpackInt(out, 0x00, 7, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// HTTP/2 connection preface, SETTINGS and a GET of the site's root path.
te::Bytes FallbackRequest(const std::string& server_name, const std::string& client, size_t padding) {
  std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  te::Bytes out(preface.begin(), preface.end());
  PutFrameHeader(out, 0, 4, 0, 0);
  te::Bytes block;
  // A set top bit means a fully indexed field: the low seven bits, here 2, 7 and 4, select a name
  // and value from the static table.
  block.push_back(0x82);  // :method GET
  block.push_back(0x87);  // :scheme https
  block.push_back(0x84);  // :path /
  PutHeader(block, 1, server_name);  // :authority
  PutHeader(block, 58, client);      // user-agent
  PutHeader(block, 32, "padding=" + std::string(padding, '0'));  // cookie
  // The frame header carries the block's length, so the block is assembled separately first.
  PutFrameHeader(out, block.size(), 1, 0x05, 1);  // END_STREAM | END_HEADERS
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

// How much the response head of the visit may take.
constexpr size_t kHeadBytes = 256 * 1024;

// Looks like a browser visit, then lets go: one GET, the response head,
// a pause, the close. Every wait is bounded in time and bytes.
Task<void> Fallback(std::shared_ptr<EngineConn> c, std::string server_name, std::string client,
                    std::chrono::milliseconds head_wait, std::chrono::milliseconds hold) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  // Gives 30 to 61 zeros, so the size of the request varies between visits.
  size_t padding = 30 + std::uniform_int_distribution<size_t>(0, 31)(rng);
  auto req = FallbackRequest(server_name, client, padding);
  (void)c->SetReadDeadline(net::Clock::now() + head_wait);
  bool head = false;
  if (auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(req.data()), req.size())); w) {
    te::Bytes in;
    std::array<std::byte, 4096> buf;
    size_t total = 0;
    // The limit is tested before each read, so the total can pass it by at most one buffer less a
    // byte.
    while (!head && total < kHeadBytes) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      total += *r;
      auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      in.insert(in.end(), p, p + *r);
      // One read may hold several frames or part of one. A frame is handled only when its 9 + len
      // bytes are all present; a length of 4 waits for 13. The remainder stays in the buffer for
      // the next read.
      while (in.size() >= 9) {
        size_t len = size_t{in[0]} << 16 | size_t{in[1]} << 8 | in[2];
        if (in.size() < 9 + len) break;
        uint8_t type = in[3], flags = in[4];
        // The top bit of the stream field is reserved in HTTP/2 and is masked off.
        uint32_t stream = (uint32_t{in[5]} << 24 | uint32_t{in[6]} << 16 | uint32_t{in[7]} << 8 | in[8]) & 0x7fffffff;
        // The peer's SETTINGS must be acknowledged; its own acknowledgement, flag 1, must not be
        // answered.
        if (type == 4 && !(flags & 1)) {
          te::Bytes ack;
          PutFrameHeader(ack, 0, 4, 1, 0);
          (void)co_await c->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(ack.data()), ack.size()));
        }
        if (type == 1 && stream == 1) head = true;
        in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(9 + len));
      }
    }
  }
  // Only a visit that received its response headers lingers; an error, a timeout or the byte limit
  // leads straight to the close.
  if (head) {
    asio::steady_timer t(c->GetExecutor());
    t.expires_after(hold);
    auto [ec] = co_await t.async_wait(use_nothrow);
    (void)ec;
  }
  (void)c->Close();
}

}  // namespace

// A coroutine that takes rc and hooks by reference: hooks is read again after the handshake, so
// the caller must keep both alive until the task finishes.
Task<Result<ConnPtr>> GetRealityConn(task::Context ctx, net::ConnPtr conn, std::string server_name,
                                     const RealityConfig& rc, HelloIdentity id, const RealityClientHooks& hooks) {
  // Attempts 0 to 2 start over with a freshly built hello when no usable key share turns up;
  // attempt 3 returns the error. Nothing is retried once the handshake has begun, since ctx is
  // moved into it.
  for (int attempt = 0;; attempt++) {
    auto v = std::make_shared<Verifier>();
    v->server_name = server_name;
    auto cfg = std::make_shared<Config>();
    cfg->ServerName = server_name;
    // The temporary certificate has no chain to a root, so the decision is left to
    // VerifyConnection below.
    cfg->InsecureSkipVerify = true;
    cfg->ClientSessionCache = nullptr;  // session tickets off
    cfg->Time = [] { return ntp::Now(); };
    // The server's temporary certificate signs with Ed25519, offered or not.
    cfg->AcceptSignatureSchemes = {te::sig::kEd25519};
    // The configuration may outlive this attempt, as the fallback keeps the connection. The weak
    // pointer lets the callback refuse once the attempt's state is gone.
    std::weak_ptr<Verifier> weak = v;
    auto roots = hooks.roots;
    cfg->VerifyConnection = [weak, roots](const ConnectionState& st) -> Result<> {
      auto v = weak.lock();
      if (!v || st.PeerCertificates.empty()) return Failf("tls: server presented no certificate");
      log::Debugln("REALITY remote key share X25519MLKEM768: %v", st.KeyShareGroup == te::group::kX25519MLKEM768);
      if (ProvesKey(st.PeerCertificates[0], v->auth_key)) {
        v->verified = true;
        return Ok();
      }
      Config chain;
      chain.ServerName = v->server_name;
      chain.RootCAs = roots;
      chain.Time = [] { return ntp::Now(); };
      // A genuine certificate for the name is accepted here but leaves verified false, which is
      // what later selects the fallback visit over an authenticated connection.
      return VerifyChain(chain, st.PeerCertificates);
    };
    auto u = UClient(conn, cfg, id);
    NIMBRA_CO_TRY_VOID(u->BuildHandshakeState());
    if (!rc.SupportX25519MLKEM768) NIMBRA_CO_TRY_VOID(BuildRemovedX25519MLKEM768HandshakeState(*u));
    auto& hello = u->Hello();
    // Reserves 32 zero bytes; the rebuild that follows encodes them, so the sealed id can later
    // replace them without shifting any offset.
    hello.session_id.assign(32, 0);
    NIMBRA_CO_TRY_VOID(u->BuildHandshakeState());
    auto& raw = u->RawHello();
    if (raw.size() < reality::kSessionIdOffset + 32 || raw[reality::kSessionIdOffset - 1] != 32)
      co_return Fail(Error::New("REALITY: the hello has no room for a session id"));

    std::array<uint8_t, 16> plain{};
    auto clock = hooks.now ? hooks.now() : ntp::Now();
    uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.time_since_epoch()).count());
    // Writes the Unix time big-endian. Bytes 0 to 2 are overwritten below, which loses nothing
    // while the seconds fit in 32 bits, as those occupy bytes 4 to 7. The short id fills bytes 8
    // to 15.
    for (int i = 0; i < 8; i++) plain[static_cast<size_t>(i)] = static_cast<uint8_t>(now >> (56 - 8 * i));
    std::memcpy(plain.data() + 8, rc.ShortID.data(), 8);
    plain[0] = 1;
    plain[1] = 8;
    plain[2] = 2;

    const auto& shares = u->KeyShares();
    if (shares.empty()) {
      if (attempt <= 2) continue;
      co_return Fail(Error::New("nil keyShareKeys"));
    }
    EVP_PKEY* ecdhe = nullptr;
    for (const auto& s : shares)
      if (s->Group() == te::group::kX25519) ecdhe = s->EcdhKey();
    // A plain X25519 share is preferred; otherwise the X25519 half of the hybrid share is used.
    // The key pointer still belongs to the share and is not freed here.
    if (!ecdhe)
      for (const auto& s : shares)
        if (s->Group() == te::group::kX25519MLKEM768) ecdhe = s->EcdhKey();
    if (!ecdhe) {
      if (attempt <= 2) continue;
      co_return Fail(Error::New("nil ecdheKey"));
    }
    NIMBRA_CO_TRY(auto shared, reality::X25519(ecdhe, rc.PublicKey));
    if (shared.empty()) co_return Fail(Error::New("nil auth_key"));
    v->auth_key = reality::AuthKey(shared, hello.random);
    NIMBRA_CO_TRY(auto aead, te::Aead::New(te::Cipher::kAes256Gcm, v->auth_key));
    std::array<uint8_t, 32> sealed{};
    std::memcpy(sealed.data(), plain.data(), 16);
    // Encrypts the 16 bytes in place and puts the tag after them. raw is the additional data and
    // must still have its zeroed session id, so this comes before the copy into raw.
    if (!aead.Seal(hello.random.data() + 20, raw, sealed.data(), 16, sealed.data() + 16))
      co_return Fail(Error::New("REALITY: sealing the session id failed"));
    hello.session_id.assign(sealed.begin(), sealed.end());
    // The parsed hello and its encoded bytes are both updated so that they keep describing the
    // same message.
    std::memcpy(raw.data() + reality::kSessionIdOffset, sealed.data(), 32);

    auto hs = co_await u->Handshake(std::move(ctx));
    if (!hs) co_return Fail(hs.error());
    log::Debugln("REALITY Authentication: %v, AEAD: %s", v->verified, "AES-256-GCM");
    if (v->verified) co_return ConnPtr(std::move(u));
    static thread_local std::mt19937 rng{std::random_device{}()};
    // Counts whole seconds, and a negative spread is treated as zero. A minimum of 10 s with a
    // spread of 5 s holds for 10 to 15 s, both ends included.
    auto spread = std::chrono::duration_cast<std::chrono::seconds>(hooks.hold_spread).count();
    auto hold = hooks.hold_min +
                std::chrono::seconds(std::uniform_int_distribution<long>(0, std::max<long>(0, spread))(rng));
    auto ex = u->GetExecutor();
    // The task shares ownership of the connection and closes it when done, so the caller gets its
    // error without waiting for the visit.
    task::Spawn(ex, Fallback(u, server_name, id.client, hooks.head_wait, std::chrono::duration_cast<std::chrono::milliseconds>(hold)),
                "reality fallback");
    co_return Fail(ErrRealityAuthFailed);
  }
}

}  // namespace nimbra::tls
