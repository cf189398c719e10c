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
  if (n.empty() || n.size() > 253 || n.front() == '.' || n.back() == '.') return false;
  bool all_digits = true;
  for (uint8_t c : n) {
    if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
    if (std::isalpha(c)) all_digits = false;
  }
  return !all_digits;
}

void PutBefore(std::vector<Extension>& exts, Extension e) {
  // pre_shared_key stays last, padding after everything it pads.
  auto at = exts.end();
  while (at != exts.begin() && ((at - 1)->type == ext::kPreSharedKey || (at - 1)->type == ext::kPadding)) --at;
  exts.insert(at, std::move(e));
}

}  // namespace

Result<EchChoice> ChooseEchConfig(ByteView config_list) {
  NIMBRA_TRY(auto configs, ep::ParseECHConfigList(config_list));
  for (auto& c : configs) {
    if (c.KemID != hpke::kKemX25519HkdfSha256 || c.PublicKey.size() != hpke::kX25519KeySize) continue;
    if (!ValidPublicName(c.PublicName)) continue;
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
    if (first) outer_versions = *v;
    auto l = ParseU16List(v->body, 1);
    std::erase_if(l, [](uint16_t x) { return !IsGrease(x) && x < kVersion13; });
    if (l.empty()) return Failf("tls: ECH needs TLS 1.3");
    v->body = U16ListBody(l, 1);
  } else {
    return Failf("tls: ECH needs TLS 1.3");
  }
  if (first) {
    inner_random_ = inner.random;
  } else {
    inner.random = inner_random_;
  }
  inner_raw_ = inner.Marshal();

  // EncodedClientHelloInner: the body without the session id (the server
  // takes it from the outer hello), padded so the name's length hides.
  Bytes encoded;
  {
    ByteView body(inner_raw_.data() + 4, inner_raw_.size() - 4);
    size_t sid = body[34];
    encoded.assign(body.begin(), body.begin() + 34);
    encoded.push_back(0);
    encoded.insert(encoded.end(), body.begin() + 35 + static_cast<ptrdiff_t>(sid), body.end());
    size_t pad;
    const Extension* sni = inner.Find(ext::kServerName);
    if (sni) {
      size_t name = ParseServerName(sni->body).size();
      pad = choice_.config.MaxNameLength > name ? choice_.config.MaxNameLength - name : 0;
    } else {
      pad = size_t(choice_.config.MaxNameLength) + 9;
    }
    pad += 31 - ((encoded.size() + pad - 1) % 32);
    encoded.resize(encoded.size() + pad, 0);
  }

  if (first) {
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), choice_.config.raw.begin(), choice_.config.raw.end());
    NIMBRA_TRY(auto s, hpke::SetupBaseSender(choice_.suite, choice_.config.PublicKey, info));
    sender_.emplace(std::move(s));
    // The outer hello: the inner one's shape under the public name, with
    // its own random and every version the preset offers.
    outer_ = inner;
    RandomBytes(outer_.random.data(), outer_.random.size());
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
    std::erase_if(outer_.extensions, [](const Extension& e) { return e.type == ext::kEarlyData; });
  }
  std::string name = PublicName();
  if (Extension* sni = outer_.Find(ext::kServerName)) sni->body = ServerNameBody(name);
  else outer_.extensions.insert(outer_.extensions.begin(), {ext::kServerName, ServerNameBody(name)});
  std::erase_if(outer_.extensions, [](const Extension& e) { return e.type == ext::kPreSharedKey; });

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
  Bytes zeros(encoded.size() + hpke::kTagSize, 0);
  outer_.Find(ext::kEncryptedClientHello)->body = ech_body(zeros);
  Bytes aad_msg = outer_.Marshal();
  ByteView aad(aad_msg.data() + 4, aad_msg.size() - 4);
  NIMBRA_TRY(auto payload, sender_->context.Seal(aad, encoded));
  outer_.Find(ext::kEncryptedClientHello)->body = ech_body(payload);
  outer_raw_ = outer_.Marshal();
  if (outer_raw_.size() != aad_msg.size()) return Failf("tls: ECH outer hello changed size");
  return Ok();
}

Result<std::optional<EchOpened>> OpenOuterHello(ByteView outer_message, const std::vector<EchServerKey>& keys) {
  NIMBRA_TRY(auto outer, ClientHello::Parse(outer_message));
  const Extension* e = outer.Find(ext::kEncryptedClientHello);
  if (!e) return std::optional<EchOpened>();
  Reader r(e->body);
  uint8_t type = r.U8();
  uint16_t kdf = r.U16(), aead = r.U16();
  uint8_t config_id = r.U8();
  auto enc = r.PrefixedBytes(2);
  auto payload = r.PrefixedBytes(2);
  if (!r.Done() || type != kOuter || payload.size() < hpke::kTagSize)
    return Failf("tls: malformed encrypted_client_hello extension");
  // The AAD: the outer hello with the payload zeroed, in place.
  auto body_at = HelloExtensionOffset(outer_message, ext::kEncryptedClientHello, true);
  if (!body_at) return Failf("tls: malformed encrypted_client_hello extension");
  Bytes aad(outer_message.begin() + 4, outer_message.end());
  size_t at = *body_at - 4 + static_cast<size_t>(payload.data() - e->body.data());
  std::fill_n(aad.begin() + static_cast<ptrdiff_t>(at), payload.size(), 0);
  for (size_t k = 0; k < keys.size(); k++) {
    auto parsed = ech::echparser::ParseECHConfig(keys[k].config);
    if (!parsed || parsed->skip || parsed->config.ConfigID != config_id) continue;
    const auto& c = parsed->config;
    bool suite_ok = std::any_of(c.SymmetricCipherSuite.begin(), c.SymmetricCipherSuite.end(),
                                [&](const ech::echparser::ECHCipher& s) { return s.KDFID == kdf && s.AEADID == aead; });
    if (!suite_ok) continue;
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), keys[k].config.begin(), keys[k].config.end());
    hpke::Suite suite{hpke::kKemX25519HkdfSha256, kdf, aead};
    if (!hpke::Supported(suite)) continue;
    auto rc = hpke::SetupBaseRecipient(suite, enc, keys[k].private_key, info);
    if (!rc) continue;
    auto plain = rc->Open(aad, payload);
    if (!plain) continue;  // another key, or GREASE
    // EncodedClientHelloInner: a ClientHello body with an empty session
    // id, then zeros. The session id comes from the outer hello.
    Reader ir(*plain);
    ir.Take(34);
    auto sid = ir.PrefixedBytes(1);
    size_t head = 35;
    ir.PrefixedBytes(2);
    ir.PrefixedBytes(1);
    auto exts = ir.PrefixedBytes(2);
    if (!ir.Ok() || !sid.empty()) return Failf("tls: malformed ClientHelloInner");
    size_t used = plain->size() - ir.Left();
    for (size_t i = used; i < plain->size(); i++)
      if ((*plain)[i] != 0) return Failf("tls: malformed ClientHelloInner padding");
    (void)exts;
    Bytes body(plain->begin(), plain->begin() + 34);
    body.push_back(static_cast<uint8_t>(outer.session_id.size()));
    body.insert(body.end(), outer.session_id.begin(), outer.session_id.end());
    body.insert(body.end(), plain->begin() + static_cast<ptrdiff_t>(head), plain->begin() + static_cast<ptrdiff_t>(used));
    EchOpened out;
    out.inner = HandshakeMessage(msg::kClientHello, body);
    out.key_index = k;
    NIMBRA_TRY(auto inner, ClientHello::Parse(out.inner));
    const Extension* marker = inner.Find(ext::kEncryptedClientHello);
    if (!marker || marker->body != Bytes{kInner}) return Failf("tls: ClientHelloInner without its marker");
    if (inner.Find(ext::kEchOuterExtensions)) return Failf("tls: compressed ClientHelloInner is not supported");
    return std::optional<EchOpened>(std::move(out));
  }
  return std::optional<EchOpened>();
}

std::optional<size_t> HelloExtensionOffset(ByteView m, uint16_t type, bool client) {
  Reader r(m);
  r.Take(4 + 2 + 32);
  r.PrefixedBytes(1);
  if (client) {
    r.PrefixedBytes(2);
    r.PrefixedBytes(1);
  } else {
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

Bytes EchConfirmation(Hash h, ByteView inner_random, ByteView transcript_before, ByteView server_hello, bool hrr) {
  Bytes sh(server_hello.begin(), server_hello.end());
  if (hrr) {
    auto at = HelloExtensionOffset(sh, ext::kEncryptedClientHello, false);
    if (!at || *at + 8 > sh.size()) return {};
    std::fill_n(sh.begin() + static_cast<ptrdiff_t>(*at), 8, 0);
  } else {
    if (sh.size() < 38) return {};
    std::fill_n(sh.begin() + 30, 8, 0);
  }
  Bytes t(transcript_before.begin(), transcript_before.end());
  t.insert(t.end(), sh.begin(), sh.end());
  Bytes zeros(HashLen(h), 0);
  Bytes prk = HkdfExtract(h, zeros, inner_random);
  return ExpandLabel(h, prk, hrr ? "hrr ech accept confirmation" : "ech accept confirmation", Digest(h, t), 8);
}

}  // namespace nimbra::tlsengine
