// The TLS engine's readers of what a peer sends: hellos, certificate
// messages and certificate requests, the ECHConfigList reader, and the ECH
// server's opening of an outer hello, raw and sealed by the harness to a
// fixed key. Whatever they accept stays inside the input and survives a
// second round through the writers.
#include <optional>

#include "component/ech/echparser/echparser.h"
#include "component/tlsengine/ech.h"
#include "component/tlsengine/messages.h"
#include "fuzz/targets.h"

namespace nimbra::fuzz {

namespace te = tlsengine;

// A fixed server key, so an input can carry a hello sealed to it.
const te::EchServerKeysPtr& FixedEchKeys() {
  static const te::EchServerKeysPtr keys = [] {
    te::Bytes priv(32, 0x11);
    auto pub = hpke::PublicKeyOf(priv);
    te::Bytes c;
    c.reserve(9 + pub->size() + 11);
    c.insert(c.end(), {0xfe, 0x0d, 0x00, 0x00, 0x07, 0x00, 0x20, 0x00, 0x20});
    c.insert(c.end(), pub->begin(), pub->end());
    te::Bytes rest = {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 'p', 0x00, 0x00};
    c.insert(c.end(), rest.begin(), rest.end());
    c[3] = static_cast<uint8_t>(c.size() - 4);
    te::Bytes list = {0, static_cast<uint8_t>(c.size())};
    list.insert(list.end(), c.begin(), c.end());
    return std::make_shared<const te::EchServerKeys>(te::EchServerKeys{{{c, priv}}, list});
  }();
  return keys;
}

namespace {

void PutU16(te::Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The outer hello a sealed input goes in when its own does not parse: the
// extensions a browser's outer hello carries, for ech_outer_extensions to
// name.
te::ClientHello DefaultOuterHello() {
  te::ClientHello h;
  h.session_id.assign(32, 0x55);
  h.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b};
  h.extensions = {
      {te::ext::kServerName, te::ServerNameBody("p")},
      {10, {0x00, 0x04, 0x00, 0x1d, 0x00, 0x17}},
      {11, {0x01, 0x00}},
      {13, {0x00, 0x04, 0x04, 0x03, 0x08, 0x04}},
      {te::ext::kAlpn, te::AlpnBody({"h2", "http/1.1"})},
      {te::ext::kSupportedVersions, {0x04, 0x03, 0x04, 0x03, 0x03}},
      {te::ext::kPskKeyExchangeModes, {0x01, 0x01}},
  };
  te::Bytes share = {0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
  share.resize(share.size() + 32, 0x42);
  h.extensions.push_back({te::ext::kKeyShare, share});
  return h;
}

// Seals `plain` (an EncodedClientHelloInner) to the fixed ECH key inside the
// outer hello, as a client would, and returns the whole outer message: the
// server's open then succeeds and what it decodes is the input's.
std::optional<te::Bytes> SealToFixedKey(te::ClientHello outer, te::ByteView plain) {
  static const uint8_t kIkm[32] = {7};
  const auto& key = FixedEchKeys()->keys[0];
  static constexpr char kLabel[] = "tls ech";  // and its NUL
  te::Bytes info;
  info.reserve(sizeof kLabel + key.config.size());
  info.insert(info.end(), kLabel, kLabel + sizeof kLabel);
  info.insert(info.end(), key.config.begin(), key.config.end());
  auto pub = hpke::PublicKeyOf(key.private_key);
  if (!pub) return std::nullopt;
  auto sender = hpke::SetupBaseSender(hpke::Suite{}, *pub, info, kIkm);
  if (!sender) return std::nullopt;
  auto body = [&](te::ByteView payload) {
    te::Bytes b = {0x00, 0x00, 0x01, 0x00, 0x01, 0x07};  // outer, HKDF-SHA256, AES-128-GCM, config 7
    PutU16(b, sender->enc.size());
    b.insert(b.end(), sender->enc.begin(), sender->enc.end());
    PutU16(b, payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  te::Extension* e = outer.Find(te::ext::kEncryptedClientHello);
  if (!e) {
    outer.extensions.push_back({te::ext::kEncryptedClientHello, {}});
    e = &outer.extensions.back();
  }
  e->body = body(te::Bytes(plain.size() + hpke::kTagSize, 0));
  te::Bytes aad = outer.Marshal();
  if (aad.size() < 4) return std::nullopt;
  auto sealed = sender->context.Seal(te::ByteView(aad).subspan(4), plain);
  if (!sealed) return std::nullopt;
  outer.Find(te::ext::kEncryptedClientHello)->body = body(*sealed);
  te::Bytes m = outer.Marshal();
  if (m.size() != aad.size()) return std::nullopt;  // padding moved: the AAD no longer fits
  return m;
}

}  // namespace

int TlsHello(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  te::ByteView in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      auto h = te::ClientHello::Parse(in);
      if (!h) break;
      Check(h->session_id.size() <= 32, "client hello: session id over 32 bytes");
      auto again = te::ClientHello::Parse(h->Marshal());
      Check(again.has_value() && again->extensions.size() == h->extensions.size(),
            "client hello: marshalled form does not parse back");
      for (const auto& e : h->extensions) {
        if (e.type == te::ext::kKeyShare) (void)te::ParseClientKeyShares(e.body);
        if (e.type == te::ext::kAlpn) (void)te::ParseAlpn(e.body);
        if (e.type == te::ext::kServerName) (void)te::ParseServerName(e.body);
      }
      break;
    }
    case 1: {
      auto h = te::ServerHello::Parse(in);
      if (!h) break;
      auto m = h->Marshal();
      auto again = te::ServerHello::Parse(te::ByteView(m).subspan(4));
      Check(again.has_value() && again->cipher_suite == h->cipher_suite,
            "server hello: marshalled form does not parse back");
      break;
    }
    case 2:
    case 3: {
      bool tls13 = data[0] % 6 == 2;
      auto c = te::CertificateMsg::Parse(in, tls13);
      if (!c) break;
      size_t total = 0;
      for (const auto& der : c->chain) total += der.size();
      Check(total <= in.size(), "certificate: chain longer than the input");
      auto m = c->Marshal(tls13);
      auto again = te::CertificateMsg::Parse(te::ByteView(m).subspan(4), tls13);
      Check(again.has_value() && again->chain == c->chain, "certificate: marshalled form does not parse back");
      break;
    }
    case 4:
      (void)te::CertificateRequestMsg::Parse(in, data[0] & 0x80);
      break;
    case 5: {
      // A whole ClientHello message: the ECH server's view.
      auto opened = te::OpenOuterHello(in, FixedEchKeys()->keys);
      if (opened && *opened) Check(te::ClientHello::Parse((*opened)->inner).has_value(), "ech: inner hello unreadable");
      break;
    }
    case 6: {
      // [2-byte length][an outer ClientHello message][the encoded inner
      // hello]: the harness seals the inner one into the outer one (or
      // into a fixed outer hello when the input's does not parse), so the
      // decoding of the inner hello and its ech_outer_extensions is what
      // the bytes steer.
      if (in.size() < 2) break;
      size_t n = std::min<size_t>(size_t{in[0]} << 8 | in[1], in.size() - 2);
      auto outer = te::ClientHello::Parse(in.subspan(2, n));
      auto sealed = SealToFixedKey(outer ? std::move(*outer) : DefaultOuterHello(), in.subspan(2 + n));
      if (!sealed) break;
      auto opened = te::OpenOuterHello(*sealed, FixedEchKeys()->keys);
      if (opened && *opened) {
        auto inner = te::ClientHello::Parse((*opened)->inner);
        Check(inner.has_value(), "ech: inner hello unreadable");
        const te::Extension* marker = inner->Find(te::ext::kEncryptedClientHello);
        Check(marker && marker->body == te::Bytes{1}, "ech: inner hello without its marker");
      }
      break;
    }
  }
  return 0;
}

int EchConfigList(const uint8_t* data, size_t size) {
  auto list = ech::echparser::ParseECHConfigList({data, size});
  if (!list) return 0;
  size_t total = 2;
  for (const auto& c : *list) {
    Check(c.raw.size() == size_t(c.Length) + 4, "ech config: raw is not its entry");
    Check(c.PublicKey.size() + c.PublicName.size() + 4 * c.SymmetricCipherSuite.size() <= c.Length,
          "ech config: fields larger than their entry");
    total += c.raw.size();
  }
  Check(total <= size, "ech config: entries longer than the list");
  (void)te::ChooseEchConfig({data, size});
  return 0;
}

}  // namespace nimbra::fuzz
