/*
 * Implements both ends of Encrypted Client Hello. A client picks a config with ChooseEchConfig,
 * then EchClient::Seal encrypts the real hello inside an outer one that shows only the public
 * name. EchServer::OpenFirst tries its keys on that outer hello and rebuilds the inner message;
 * the Confirm methods then put a signal into the server's reply that depends on the inner random.
 * After a HelloRetryRequest, Seal and OpenSecond must run on the same objects, because the HPKE
 * context, inner random and suite carry over from the first hello.
 */
#include "component/tlsengine/ech.h"

#include <algorithm>

namespace nimbra::tlsengine {

namespace {

namespace ep = ech::echparser;

constexpr uint8_t kOuter = 0, kInner = 1;

bool SealableAead(uint16_t id) {
  return id == hpke::kAeadAes128Gcm || id == hpke::kAeadAes256Gcm || id == hpke::kAeadChaCha20Poly1305;
}

// Hostnames only: a public name that is empty, an address or malformed
// cannot be what the outer hello names.
bool ValidPublicName(const std::vector<uint8_t>& n) {
  // 253 characters is the longest hostname DNS allows in text form.
  if (n.empty() || n.size() > 253 || n.front() == '.' || n.back() == '.') return false;
  bool all_digits = true;
  for (uint8_t c : n) {
    if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
    if (std::isalpha(c)) all_digits = false;
  }
  return !all_digits;
}

// Walks back from the end over those two types and inserts in front of them. With server_name,
// padding, pre_shared_key the new extension lands right after server_name.
void PutBefore(std::vector<Extension>& exts, Extension e) {
  // pre_shared_key stays last, padding after everything it pads.
  auto at = exts.end();
  while (at != exts.begin() && ((at - 1)->type == ext::kPreSharedKey || (at - 1)->type == ext::kPadding)) --at;
  exts.insert(at, std::move(e));
}

}  // namespace

// The list is taken in the server's order: the first config that passes every test wins, with the
// first suite in it that can be used. Unsuitable configs are skipped rather than treated as
// errors, so a list may mix known and unknown kinds.
Result<EchChoice> ChooseEchConfig(ByteView config_list) {
  NIMBRA_TRY(auto configs, ep::ParseECHConfigList(config_list));
  for (auto& c : configs) {
    if (c.KemID != hpke::kKemX25519HkdfSha256 || c.PublicKey.size() != hpke::kX25519KeySize) continue;
    if (!ValidPublicName(c.PublicName)) continue;
    // The top bit of an extension type marks it as mandatory. None is implemented here, so a
    // config carrying one has to be passed over.
    bool mandatory = std::any_of(c.Extensions.begin(), c.Extensions.end(),
                                 [](const ep::ECHExtension& e) { return e.Type & 0x8000; });
    if (mandatory) continue;
    for (const auto& s : c.SymmetricCipherSuite) {
      if (s.KDFID != hpke::kKdfHkdfSha256 || !SealableAead(s.AEADID)) continue;
      return EchChoice{std::move(c), hpke::Suite{hpke::kKemX25519HkdfSha256, s.KDFID, s.AEADID}};
    }
  }
  return Fail(ErrNoUsableECHConfig);
}

// Changes inner in place and fills inner_raw_ and outer_raw_. The first call sets up the HPKE
// sender; a later call finds it present and treats inner as the retry after HelloRetryRequest. The
// flag is read once at the top because sender_ is filled halfway through.
Result<> EchClient::Seal(ClientHello& inner) {
  const bool first = !sender_;
  // The inner hello: ECH's inner marker in place of any ECH extension (a
  // preset's GREASE one), and TLS 1.3 alone among the versions.
  if (Extension* e = inner.Find(ext::kEncryptedClientHello)) {
    e->body = {kInner};
  } else {
    PutBefore(inner.extensions, {ext::kEncryptedClientHello, {kInner}});
  }
  std::optional<Extension> outer_versions;
  if (Extension* v = inner.Find(ext::kSupportedVersions)) {
    // Saved before the list is trimmed, since outer_ is later copied from the trimmed inner hello.
    if (first) outer_versions = *v;
    auto l = ParseU16List(v->body, 1);
    // A list of GREASE, 0x0304 and 0x0303 becomes GREASE and 0x0304.
    std::erase_if(l, [](uint16_t x) { return !IsGrease(x) && x < kVersion13; });
    if (l.empty()) return Failf("tls: ECH needs TLS 1.3");
    v->body = U16ListBody(l, 1);
  } else {
    return Failf("tls: ECH needs TLS 1.3");
  }
  if (first) {
    inner_random_ = inner.random;
  } else {
    // The retry must repeat the first random: OpenSecond compares the two, and the confirmation is
    // derived from it.
    inner.random = inner_random_;
  }
  inner_raw_ = inner.Marshal();

  // EncodedClientHelloInner: the body without the session id (the server
  // takes it from the outer hello), padded so the name's length hides.
  Bytes encoded;
  {
    ByteView body(inner_raw_.data() + 4, inner_raw_.size() - 4);
    // The four header bytes are already gone, so version (2) and random (32) put the session id's
    // length at 34. A 32-byte id means the cipher suites start at 35 + 32 = 67. The id is replaced
    // by a zero length byte.
    size_t sid = body[34];
    encoded.assign(body.begin(), body.begin() + 34);
    encoded.push_back(0);
    encoded.insert(encoded.end(), body.begin() + 35 + static_cast<ptrdiff_t>(sid), body.end());
    size_t pad;
    const Extension* sni = inner.Find(ext::kServerName);
    if (sni) {
      size_t name = ParseServerName(sni->body).size();
      // Fills the name up to the config's maximum, so that shorter names give the same length.
      // Names longer than the maximum get only the rounding below.
      pad = choice_.config.MaxNameLength > name ? choice_.config.MaxNameLength - name : 0;
    } else {
      // Without a server name, the nine bytes that a server_name extension needs around its name
      // are made up for too.
      pad = size_t(choice_.config.MaxNameLength) + 9;
    }
    // Rounds the total up to a multiple of 32. With 200 encoded bytes, a maximum of 64 and an
    // 11-byte name, pad is 53; 253 bytes need 3 more, giving 256.
    pad += 31 - ((encoded.size() + pad - 1) % 32);
    encoded.resize(encoded.size() + pad, 0);
  }

  if (first) {
    // The explicit 0 is part of the label. EchInfo on the server must build exactly the same
    // bytes, or the two HPKE contexts differ and nothing opens.
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), choice_.config.raw.begin(), choice_.config.raw.end());
    NIMBRA_TRY(auto s, hpke::SetupBaseSender(choice_.suite, choice_.config.PublicKey, info));
    sender_.emplace(std::move(s));
    // The outer hello: the inner one's shape under the public name, with
    // its own random and every version the preset offers.
    outer_ = inner;
    RandomBytes(outer_.random.data(), outer_.random.size());
    // Puts back the versions that were trimmed from inner, so the outer hello can still negotiate
    // an older version.
    if (outer_versions) *outer_.Find(ext::kSupportedVersions) = *outer_versions;
  } else {
    // After HelloRetryRequest the outer hello takes the same cookie and
    // key share as the inner one.
    for (uint16_t t : {ext::kKeyShare, ext::kCookie}) {
      const Extension* src = inner.Find(t);
      Extension* dst = outer_.Find(t);
      if (src && dst) dst->body = src->body;
      else if (src) PutBefore(outer_.extensions, *src);
    }
    // Early data is not allowed in a hello that answers a HelloRetryRequest.
    std::erase_if(outer_.extensions, [](const Extension& e) { return e.type == ext::kEarlyData; });
  }
  std::string name = PublicName();
  if (Extension* sni = outer_.Find(ext::kServerName)) sni->body = ServerNameBody(name);
  else outer_.extensions.insert(outer_.extensions.begin(), {ext::kServerName, ServerNameBody(name)});
  // The pre-shared key is offered in the inner hello alone; its binders are computed over that
  // message and would not fit this one.
  std::erase_if(outer_.extensions, [](const Extension& e) { return e.type == ext::kPreSharedKey; });

  // Writes the outer form of the extension. It is called twice with payloads of equal length, so
  // every other byte of the hello stays where it was.
  auto ech_body = [&](ByteView payload) {
    Bytes b;
    Writer w(b);
    w.U8(kOuter);
    w.U16(choice_.suite.kdf);
    w.U16(choice_.suite.aead);
    w.U8(choice_.config.ConfigID);
    if (first) w.Prefixed(2, sender_->enc);
    else w.U16(0);  // the second hello reuses the first one's key
    w.Prefixed(2, payload);
    return b;
  };
  // The additional data is the outer hello itself with the payload zeroed, so the payload's final
  // size, ciphertext plus tag, must be in place before encryption.
  Bytes zeros(encoded.size() + hpke::kTagSize, 0);
  outer_.Find(ext::kEncryptedClientHello)->body = ech_body(zeros);
  Bytes aad_msg = outer_.Marshal();
  ByteView aad(aad_msg.data() + 4, aad_msg.size() - 4);
  NIMBRA_TRY(auto payload, sender_->context.Seal(aad, encoded));
  outer_.Find(ext::kEncryptedClientHello)->body = ech_body(payload);
  outer_raw_ = outer_.Marshal();
  // A different size means the marshalled hello no longer matches what was authenticated, and the
  // server could not open it.
  if (outer_raw_.size() != aad_msg.size()) return Failf("tls: ECH outer hello changed size");
  return Ok();
}

namespace {

// The outer hello's encrypted_client_hello extension, read out.
struct OuterEch {
  uint16_t kdf = 0, aead = 0;
  uint8_t config_id = 0;
  ByteView enc, payload;
  Bytes aad;  // the outer hello's body with the payload zeroed
};

// Has three outcomes: an empty optional when the extension is absent, an error when it is
// malformed or not of the outer type, and otherwise its fields. enc and payload are views into
// outer, so outer must outlive the result.
Result<std::optional<OuterEch>> ReadOuterEch(ByteView outer_message, const ClientHello& outer) {
  const Extension* e = outer.Find(ext::kEncryptedClientHello);
  if (!e) return std::optional<OuterEch>();
  Reader r(e->body);
  OuterEch o;
  uint8_t type = r.U8();
  o.kdf = r.U16();
  o.aead = r.U16();
  o.config_id = r.U8();
  o.enc = r.PrefixedBytes(2);
  o.payload = r.PrefixedBytes(2);
  if (!r.Done() || type != kOuter || o.payload.size() < hpke::kTagSize)
    return Failf("tls: malformed encrypted_client_hello extension");
  auto body_at = HelloExtensionOffset(outer_message, ext::kEncryptedClientHello, true);
  if (!body_at) return Failf("tls: malformed encrypted_client_hello extension");
  o.aad.assign(outer_message.begin() + 4, outer_message.end());
  // Finds the payload inside aad: the extension's offset in the message, less the 4-byte header
  // that aad drops, plus the payload's distance into the extension. With a 32-byte enc that
  // distance is 1 + 2 + 2 + 1 + 2 + 32 + 2 = 42, so an extension body at 100 gives 138.
  size_t at = *body_at - 4 + static_cast<size_t>(o.payload.data() - e->body.data());
  std::fill_n(o.aad.begin() + static_cast<ptrdiff_t>(at), o.payload.size(), 0);
  // The views point into the parsed hello, which the caller keeps.
  return std::optional<OuterEch>(std::move(o));
}

Bytes EchInfo(ByteView config) {
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config.begin(), config.end());
  return info;
}

// EncodedClientHelloInner back into the ClientHelloInner message: the
// outer hello's session id, and the outer extensions it refers to by
// ech_outer_extensions put in its place, in order.
Result<Bytes> DecodeInner(const ClientHello& outer, ByteView plain) {
  Reader r(plain);
  ByteView head = r.Take(34);
  auto sid = r.PrefixedBytes(1);
  auto suites = r.PrefixedBytes(2);
  auto compression = r.PrefixedBytes(1);
  // The encoded form must leave the session id empty; the outer hello's id is written in its place
  // below.
  if (!r.Ok() || !sid.empty()) return Failf("tls: malformed ClientHelloInner");
  auto exts = ParseExtensions(r);
  if (!exts || !r.Ok()) return Failf("tls: malformed ClientHelloInner");
  // Whatever follows the extensions is padding, and a nonzero byte in it fails the whole hello.
  for (uint8_t pad : r.Take(r.Left()))
    if (pad != 0) return Failf("tls: malformed ClientHelloInner padding");
  std::vector<Extension> expanded;
  expanded.reserve(exts->size() + outer.extensions.size());
  for (auto& e : *exts) {
    if (e.type != ext::kEchOuterExtensions) {
      expanded.push_back(std::move(e));
      continue;
    }
    Reader lr(e.body);
    Reader types = lr.Prefixed(1);
    if (!lr.Done() || types.Left() == 0 || types.Left() % 2) return Failf("tls: malformed ech_outer_extensions");
    // next only moves forward, so a repeated or out-of-order type is reported as missing. If the
    // outer types are 10, 13, 51 and the list is 51, 10, then 51 leaves next at 3 and 10 is no
    // longer found.
    size_t next = 0;  // the outer extensions are referred to in their order
    while (!types.Empty()) {
      uint16_t t = types.U16();
      if (t == ext::kEncryptedClientHello) return Failf("tls: ech_outer_extensions names encrypted_client_hello");
      while (next < outer.extensions.size() && outer.extensions[next].type != t) next++;
      if (next == outer.extensions.size()) return Failf("tls: ech_outer_extensions names a missing extension");
      expanded.push_back(outer.extensions[next++]);
    }
  }
  Bytes body;
  Writer w(body);
  w.Put(head);
  w.Prefixed(1, outer.session_id);
  w.Prefixed(2, suites);
  w.Prefixed(1, compression);
  MarshalExtensions(w, expanded);
  Bytes inner = HandshakeMessage(msg::kClientHello, body);
  // Parsing the rebuilt message checks it as a whole. The marker must be the single inner byte
  // that Seal puts there, which shows the client meant this hello as an inner one.
  NIMBRA_TRY(auto parsed, ClientHello::Parse(inner));
  const Extension* marker = parsed.Find(ext::kEncryptedClientHello);
  if (!marker || marker->body != Bytes{kInner}) return Failf("tls: ClientHelloInner without its marker");
  return inner;
}

}  // namespace

// Returns an empty optional when there is no extension or no key opens it, so the caller can go on
// with the outer hello. Malformed input is an error instead.
Result<std::optional<Bytes>> EchServer::OpenFirst(ByteView outer_message) {
  NIMBRA_TRY(auto outer, ClientHello::Parse(outer_message));
  NIMBRA_TRY(auto o, ReadOuterEch(outer_message, outer));
  if (!o) return std::optional<Bytes>();
  // Set before any key is tried, so an offer that fails to open is still told apart from no offer.
  offered_ = true;
  const auto& keys = keys_->keys;
  for (size_t k = 0; k < keys.size(); k++) {
    auto parsed = ech::echparser::ParseECHConfig(keys[k].config);
    // The id is one byte and several keys may share it, so a match only makes a key worth trying
    // and the loop goes on after a failed open.
    if (!parsed || parsed->skip || parsed->config.ConfigID != o->config_id) continue;
    const auto& c = parsed->config;
    if (c.KemID != hpke::kKemX25519HkdfSha256) continue;
    bool suite_ok = std::any_of(c.SymmetricCipherSuite.begin(), c.SymmetricCipherSuite.end(), [&](const auto& s) {
      return s.KDFID == o->kdf && s.AEADID == o->aead;
    });
    hpke::Suite suite{hpke::kKemX25519HkdfSha256, o->kdf, o->aead};
    if (!suite_ok || !hpke::Supported(suite)) continue;
    auto rc = hpke::SetupBaseRecipient(suite, o->enc, keys[k].private_key, EchInfo(keys[k].config));
    if (!rc) continue;
    auto plain = rc->Open(o->aad, o->payload);
    if (!plain) continue;  // another key, or GREASE
    // From here the key is known to be right, so a bad inner hello ends the handshake rather than
    // moving on to the next key.
    NIMBRA_TRY(auto inner, DecodeInner(outer, *plain));
    // State is stored only after decoding has succeeded; OpenSecond needs this context because its
    // hello carries no new enc.
    context_.emplace(std::move(*rc));
    kdf_ = o->kdf;
    aead_ = o->aead;
    config_id_ = o->config_id;
    key_index_ = k;
    // The random sits after the 4-byte header and 2-byte version, at offsets 6 to 38.
    inner_random_.assign(inner.begin() + 6, inner.begin() + 38);
    return std::optional<Bytes>(std::move(inner));
  }
  return std::optional<Bytes>();
}

// Must follow an OpenFirst that returned an inner hello. A failure here is an error with no return
// to the outer hello, since the first one was already accepted.
Result<Bytes> EchServer::OpenSecond(ByteView outer_message) {
  NIMBRA_TRY(auto outer, ClientHello::Parse(outer_message));
  NIMBRA_TRY(auto o, ReadOuterEch(outer_message, outer));
  if (!o) return Failf("tls: second ClientHello without encrypted_client_hello");
  // The retry reuses the first hello's key: no enc, the same suite and id.
  if (!o->enc.empty() || o->kdf != kdf_ || o->aead != aead_ || o->config_id != config_id_)
    return Failf("tls: second ClientHello changed its encrypted_client_hello");
  auto plain = context_->Open(o->aad, o->payload);
  if (!plain) return Failf("tls: second ClientHelloInner does not open");
  NIMBRA_TRY(auto inner, DecodeInner(outer, *plain));
  if (!std::equal(inner.begin() + 6, inner.begin() + 38, inner_random_.begin()))
    return Failf("tls: second ClientHelloInner changed its random");
  return inner;
}

// The extension goes in with eight zero bytes first, because EchConfirmation looks for it in the
// marshalled message. The other fields must be final by now, as the hash covers them.
void EchServer::ConfirmHelloRetry(Hash h, ByteView transcript, ServerHello& hrr) const {
  if (!Accepted()) return;
  hrr.extensions.push_back({ext::kEncryptedClientHello, Bytes(8, 0)});
  hrr.extensions.back().body = EchConfirmation(h, inner_random_, transcript, hrr.Marshal(), true);
}

void EchServer::ConfirmServerHello(Hash h, ByteView transcript, ServerHello& sh) const {
  if (!Accepted()) return;
  Bytes conf = EchConfirmation(h, inner_random_, transcript, sh.Marshal(), false);
  // The signal replaces the last 8 of the 32 random bytes. Any later change to the message would
  // make it wrong.
  std::copy(conf.begin(), conf.end(), sh.random.begin() + 24);
}

void EchServer::AddRetryConfigs(std::vector<Extension>& encrypted_extensions) const {
  if (OweRetryConfigs()) encrypted_extensions.push_back({ext::kEncryptedClientHello, keys_->retry_configs});
}

// A one-off form of OpenFirst with a temporary EchServer. The HPKE context goes away with it, so a
// retry hello cannot be opened from this result.
Result<std::optional<EchOpened>> OpenOuterHello(ByteView outer_message, const std::vector<EchServerKey>& keys) {
  EchServer s(std::make_shared<EchServerKeys>(EchServerKeys{keys, {}}));
  NIMBRA_TRY(auto inner, s.OpenFirst(outer_message));
  if (!inner) return std::optional<EchOpened>();
  return std::optional<EchOpened>(EchOpened{std::move(*inner), s.KeyIndex()});
}

// Returns where the extension's body starts, counted from the start of the message with its
// header. For a server hello with a 32-byte session id, the extension block begins at 38 + 33 + 3
// = 74, and the first body at 74 + 2 + 4 = 80.
std::optional<size_t> HelloExtensionOffset(ByteView m, uint16_t type, bool client) {
  Reader r(m);
  r.Take(4 + 2 + 32);
  r.PrefixedBytes(1);
  if (client) {
    r.PrefixedBytes(2);
    r.PrefixedBytes(1);
  } else {
    // A server hello has one cipher suite (2 bytes) and one compression byte where a client hello
    // has lists.
    r.Take(3);
  }
  size_t base = m.size() - r.Left();
  if (!r.Ok() || r.Empty()) return std::nullopt;
  Reader exts = r.Prefixed(2);
  size_t pos = base + 2;
  while (exts.Ok() && !exts.Empty()) {
    uint16_t t = exts.U16();
    auto body = exts.PrefixedBytes(2);
    if (!exts.Ok()) return std::nullopt;
    if (t == type) return pos + 4;
    pos += 4 + body.size();
  }
  return std::nullopt;
}

// Hashes the earlier transcript plus this server message with the signal's own bytes zeroed, so
// both sides can compute it whether or not the signal is filled in. Returns empty bytes if the
// message has no room for the signal.
Bytes EchConfirmation(Hash h, ByteView inner_random, ByteView transcript_before, ByteView server_hello, bool hrr) {
  Bytes sh(server_hello.begin(), server_hello.end());
  if (hrr) {
    auto at = HelloExtensionOffset(sh, ext::kEncryptedClientHello, false);
    if (!at || *at + 8 > sh.size()) return {};
    std::fill_n(sh.begin() + static_cast<ptrdiff_t>(*at), 8, 0);
  } else {
    if (sh.size() < 38) return {};
    // Offset 30 is the header (4), version (2) and first 24 bytes of the random.
    std::fill_n(sh.begin() + 30, 8, 0);
  }
  Bytes t(transcript_before.begin(), transcript_before.end());
  t.insert(t.end(), sh.begin(), sh.end());
  Bytes zeros(HashLen(h), 0);
  // The inner random is the secret input, so only a server that opened the inner hello can produce
  // the signal.
  Bytes prk = HkdfExtract(h, zeros, inner_random);
  return ExpandLabel(h, prk, hrr ? "hrr ech accept confirmation" : "ech accept confirmation", Digest(h, t), 8);
}

}  // namespace nimbra::tlsengine
