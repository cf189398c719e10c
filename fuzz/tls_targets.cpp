// The TLS engine's readers of what a peer sends: hellos, certificate
// messages and certificate requests, the ECHConfigList reader, and the ECH
// server's opening of an outer hello. Whatever they accept stays inside
// the input and survives a second round through the writers.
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

int TlsHello(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  te::ByteView in(data + 1, size - 1);
  switch (data[0] % 6) {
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
