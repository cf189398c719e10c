/*
 * Turns TLS handshake messages and extension bodies into structs and back. The parsers read
 * several fields through a Reader before checking it, and use Done where leftover bytes must be
 * refused. Hellos keep their extensions as raw type and body pairs in wire order;
 * ServerHello::Parse also decodes those it knows into fields, while ClientHello bodies are decoded
 * on demand by the free functions. On the writing side, Open reserves a length and Close fills it
 * in, so nested sizes need no counting beforehand.
 */
#include "component/tlsengine/messages.h"

#include <algorithm>

namespace nimbra::tlsengine {

// ServerHello::Parse compares the whole random with this value to tell a HelloRetryRequest from an
// ordinary ServerHello.
const std::array<uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

namespace {
const ErrorKind kBadHello{"tls: malformed handshake message"};
}

// The result is four bytes longer than body: the type, then a three-byte length.
Bytes HandshakeMessage(uint8_t type, ByteView body) {
  Bytes out;
  Writer w(out);
  w.U8(type);
  w.Prefixed(3, body);
  return out;
}

// Consumes the list from r and leaves whatever follows it there, so callers need their own Done
// check afterwards.
Result<std::vector<Extension>> ParseExtensions(Reader& r) {
  std::vector<Extension> out;
  if (r.Empty()) return out;  // extensions may be absent altogether
  Reader all = r.Prefixed(2);
  while (all.Ok() && !all.Empty()) {
    Extension e;
    e.type = all.U16();
    auto body = all.PrefixedBytes(2);
    if (!all.Ok()) break;
    e.body.assign(body.begin(), body.end());
    // Refusing repeats here means that Find, which stops at the first match, cannot hide a second
    // one in a parsed hello.
    for (const auto& o : out)
      if (o.type == e.type) return Failf("tls: duplicate extension {}", e.type);
    out.push_back(std::move(e));
  }
  // The loop simply stops at an entry that is cut short; this check turns that into an error.
  if (!all.Done()) return Fail(kBadHello);
  return out;
}

// Keeps the order of the vector, and writes a zero length when it is empty. Repeated types are
// written as given.
void MarshalExtensions(Writer& w, const std::vector<Extension>& exts) {
  size_t at = w.Open(2);
  for (const auto& e : exts) {
    w.U16(e.type);
    w.Prefixed(2, e.body);
  }
  w.Close(at, 2);
}

// The pointer leads into the extensions vector, so adding or removing entries can invalidate it.
Extension* ClientHello::Find(uint16_t type) {
  for (auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}
const Extension* ClientHello::Find(uint16_t type) const { return const_cast<ClientHello*>(this)->Find(type); }

// Whether to pad depends on the size, so the message is built without its padding extension,
// measured, and built again if padding is due. With boring_padding off, a padding extension goes
// out with its own stored body.
Bytes ClientHello::Marshal() const {
  auto build = [this](size_t padding_len, bool with_padding) {
    Bytes out;
    Writer w(out);
    w.U8(msg::kClientHello);
    size_t at = w.Open(3);
    w.U16(legacy_version);
    w.Put(random);
    w.Prefixed(1, session_id);
    size_t cs = w.Open(2);
    for (uint16_t c : cipher_suites) w.U16(c);
    w.Close(cs, 2);
    w.Prefixed(1, compression_methods);
    size_t ea = w.Open(2);
    for (const auto& e : extensions) {
      // Padding keeps its place in the extension order; its stored body is ignored in favour of
      // padding_len zeros.
      if (e.type == ext::kPadding && boring_padding) {
        if (!with_padding) continue;
        w.U16(e.type);
        w.U16(static_cast<uint16_t>(padding_len));
        out.resize(out.size() + padding_len, 0);
        continue;
      }
      w.U16(e.type);
      w.Prefixed(2, e.body);
    }
    w.Close(ea, 2);
    w.Close(at, 3);
    return out;
  };
  if (!boring_padding || !Find(ext::kPadding)) return build(0, false);
  Bytes plain = build(0, false);
  size_t len = plain.size();
  if (len > 0xff && len < 0x200) {
    size_t pad = 0x200 - len;
    // The extension's own type and length take 4 bytes, and at least one zero is sent. A 300-byte
    // hello gets 212 - 4 = 208 zeros and ends at 512; a 508-byte one has room for 4, gets the
    // minimum of 1, and ends at 513.
    pad = pad >= 4 + 1 ? pad - 4 : 1;
    return build(pad, true);
  }
  return plain;
}

// Takes the whole message, header included, unlike ServerHello::Parse. boring_padding stays false
// in the result, so a received padding extension is marshalled again as it came.
Result<ClientHello> ClientHello::Parse(ByteView message) {
  Reader m(message);
  if (m.U8() != msg::kClientHello) return Fail(kBadHello);
  Reader r = m.Prefixed(3);
  if (!m.Done()) return Fail(kBadHello);
  ClientHello h;
  h.legacy_version = r.U16();
  auto rnd = r.Take(32);
  if (!r.Ok()) return Fail(kBadHello);
  std::copy(rnd.begin(), rnd.end(), h.random.begin());
  auto sid = r.PrefixedBytes(1);
  if (sid.size() > 32) return Fail(kBadHello);
  h.session_id.assign(sid.begin(), sid.end());
  // A list of odd length is refused: with 3 bytes, the second U16 runs out and Done fails.
  Reader cs = r.Prefixed(2);
  while (cs.Ok() && !cs.Empty()) h.cipher_suites.push_back(cs.U16());
  if (!cs.Done()) return Fail(kBadHello);
  auto cm = r.PrefixedBytes(1);
  h.compression_methods.assign(cm.begin(), cm.end());
  if (!r.Ok()) return Fail(kBadHello);
  NIMBRA_TRY(h.extensions, ParseExtensions(r));
  if (!r.Done()) return Fail(kBadHello);
  return h;
}

// Lenient by contrast with the message parsers: a bad length gives an empty list, and an odd last
// byte is dropped. The body 00 03 13 01 13 yields just 0x1301.
std::vector<uint16_t> ParseU16List(ByteView body, int prefix) {
  Reader r(body);
  Reader l = r.Prefixed(prefix);
  std::vector<uint16_t> out;
  while (l.Ok() && l.Left() >= 2) out.push_back(l.U16());
  return out;
}

// prefix is the width of the length field in bytes, so a one-byte prefix has room for at most 127
// values.
Bytes U16ListBody(const std::vector<uint16_t>& v, int prefix) {
  Bytes out;
  Writer w(out);
  size_t at = w.Open(prefix);
  for (uint16_t x : v) w.U16(x);
  w.Close(at, prefix);
  return out;
}

// Entries stay in the order of the body. Judging the group numbers and key sizes is left to the
// caller.
Result<std::vector<KeyShareEntry>> ParseClientKeyShares(ByteView body) {
  Reader r(body);
  Reader l = r.Prefixed(2);
  std::vector<KeyShareEntry> out;
  while (l.Ok() && !l.Empty()) {
    KeyShareEntry e;
    e.group = l.U16();
    auto k = l.PrefixedBytes(2);
    if (!l.Ok()) break;
    e.key.assign(k.begin(), k.end());
    out.push_back(std::move(e));
  }
  if (!l.Done() || !r.Done()) return Fail(kBadHello);
  return out;
}

Bytes ClientKeySharesBody(const std::vector<KeyShareEntry>& v) {
  Bytes out;
  Writer w(out);
  size_t at = w.Open(2);
  for (const auto& e : v) {
    w.U16(e.group);
    w.Prefixed(2, e.key);
  }
  w.Close(at, 2);
  return out;
}

// Reports no error: a truncated entry ends the list, and the names before it are still returned.
std::vector<std::string> ParseAlpn(ByteView body) {
  Reader r(body);
  Reader l = r.Prefixed(2);
  std::vector<std::string> out;
  while (l.Ok() && !l.Empty()) {
    auto p = l.PrefixedBytes(1);
    if (!l.Ok()) break;
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

// The names "h2" and "http/1.1" take 3 and 9 bytes with their lengths, giving a list length of 12
// and a body of 14.
Bytes AlpnBody(const std::vector<std::string>& protocols) {
  Bytes out;
  Writer w(out);
  size_t at = w.Open(2);
  for (const auto& p : protocols) w.Prefixed(1, AsView(p));
  w.Close(at, 2);
  return out;
}

Bytes ServerNameBody(std::string_view name) {
  Bytes out;
  Writer w(out);
  size_t at = w.Open(2);
  w.U8(0);  // host_name
  w.Prefixed(2, AsView(name));
  w.Close(at, 2);
  return out;
}

// The zero binder already has its final size, so real bytes can replace it without changing a
// length field. PskBindersLen must match the tail written here: 35 bytes for a 32-byte binder.
Bytes PskBody(ByteView identity, uint32_t obfuscated_age, size_t binder_len) {
  Bytes out;
  Writer w(out);
  size_t ids = w.Open(2);
  w.Prefixed(2, identity);
  w.U32(obfuscated_age);
  w.Close(ids, 2);
  size_t binders = w.Open(2);
  w.Prefixed(1, Bytes(binder_len, 0));
  w.Close(binders, 2);
  return out;
}

// Returns the first entry of type 0, stepping over other types by their length. An empty result
// stands for both an absent and a malformed name.
std::string ParseServerName(ByteView body) {
  Reader r(body);
  Reader l = r.Prefixed(2);
  while (l.Ok() && !l.Empty()) {
    uint8_t t = l.U8();
    auto n = l.PrefixedBytes(2);
    if (l.Ok() && t == 0) return std::string(n.begin(), n.end());
  }
  return {};
}

const Extension* ServerHello::Find(uint16_t type) const {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

// Takes the body without its four-byte header.
Result<ServerHello> ServerHello::Parse(ByteView body) {
  Reader r(body);
  ServerHello h;
  h.legacy_version = r.U16();
  auto rnd = r.Take(32);
  auto sid = r.PrefixedBytes(1);
  h.cipher_suite = r.U16();
  h.compression = r.U8();
  // One check covers the five reads above, and comes before their bytes are copied.
  if (!r.Ok() || sid.size() > 32) return Fail(kBadHello);
  std::copy(rnd.begin(), rnd.end(), h.random.begin());
  h.session_id.assign(sid.begin(), sid.end());
  NIMBRA_TRY(h.extensions, ParseExtensions(r));
  if (!r.Done()) return Fail(kBadHello);
  // Has to be set before the loop, because the layout of key_share depends on it.
  h.hello_retry = h.random == kHelloRetryRandom;
  for (const auto& e : h.extensions) {
    Reader x(e.body);
    switch (e.type) {
      case ext::kSupportedVersions:
        h.selected_version = x.U16();
        break;
      case ext::kKeyShare:
        // A retry names just a group in two bytes; an ordinary ServerHello follows the group with
        // a length-prefixed key.
        if (h.hello_retry) {
          h.hrr_group = x.U16();
        } else {
          KeyShareEntry k;
          k.group = x.U16();
          auto key = x.PrefixedBytes(2);
          k.key.assign(key.begin(), key.end());
          h.key_share = std::move(k);
        }
        break;
      case ext::kCookie: {
        auto c = x.PrefixedBytes(2);
        h.cookie.assign(c.begin(), c.end());
        break;
      }
      case ext::kExtendedMasterSecret:
        // Nothing is read from x, so the Done check below refuses a body that is not empty.
        h.ems = true;
        break;
      case ext::kRenegotiationInfo: {
        auto c = x.PrefixedBytes(1);
        // The optional keeps an empty value, sent as a single zero byte, apart from an absent
        // extension.
        h.reneg_info = Bytes(c.begin(), c.end());
        break;
      }
      case ext::kAlpn: {
        auto l = ParseAlpn(e.body);
        if (l.size() != 1 || l[0].empty()) return Failf("tls: server selected an invalid ALPN protocol");
        h.alpn = l[0];
        continue;  // the list reader checks its own bounds
      }
      default:
        // Skips the Done check, which would fail on an unread body. The extension remains
        // available through Find.
        continue;
    }
    if (!x.Done()) return Failf("tls: malformed server extension {}", e.type);
  }
  return h;
}

// Writes the raw extensions vector; changes to decoded fields such as selected_version or alpn do
// not reach the output.
Bytes ServerHello::Marshal() const {
  Bytes body;
  Writer w(body);
  w.U16(legacy_version);
  w.Put(random);
  w.Prefixed(1, session_id);
  w.U16(cipher_suite);
  w.U8(compression);
  MarshalExtensions(w, extensions);
  return HandshakeMessage(msg::kServerHello, body);
}

// tls13 must match the negotiated version, since it decides whether a context and per-entry
// extensions are expected. An empty list parses to an empty chain.
Result<CertificateMsg> CertificateMsg::Parse(ByteView body, bool tls13) {
  Reader r(body);
  CertificateMsg m;
  if (tls13) {
    auto ctx = r.PrefixedBytes(1);
    m.context.assign(ctx.begin(), ctx.end());
  }
  Reader list = r.Prefixed(3);
  while (list.Ok() && !list.Empty()) {
    auto der = list.PrefixedBytes(3);
    // The read is still needed to reach the next certificate.
    if (tls13) (void)list.PrefixedBytes(2);  // per-certificate extensions (OCSP, SCT): not used
    if (!list.Ok()) break;
    if (der.empty()) return Fail(kBadHello);
    m.chain.emplace_back(der.begin(), der.end());
  }
  if (!list.Done() || !r.Done()) return Fail(kBadHello);
  return m;
}

// TLS 1.3 entries get a zero extensions length, so extensions skipped by Parse do not come back.
// For TLS 1.2 the context is left out.
Bytes CertificateMsg::Marshal(bool tls13) const {
  Bytes body;
  Writer w(body);
  if (tls13) w.Prefixed(1, context);
  size_t at = w.Open(3);
  for (const auto& c : chain) {
    w.Prefixed(3, c);
    if (tls13) w.U16(0);
  }
  w.Close(at, 3);
  return HandshakeMessage(msg::kCertificate, body);
}

// In TLS 1.3 the schemes come from an extension, and sig_schemes stays empty if it is absent; in
// TLS 1.2 they are the second of three fixed fields.
Result<CertificateRequestMsg> CertificateRequestMsg::Parse(ByteView body, bool tls13) {
  Reader r(body);
  CertificateRequestMsg m;
  if (tls13) {
    auto ctx = r.PrefixedBytes(1);
    m.context.assign(ctx.begin(), ctx.end());
    NIMBRA_TRY(auto exts, ParseExtensions(r));
    for (const auto& e : exts)
      if (e.type == ext::kSignatureAlgorithms) m.sig_schemes = ParseU16List(e.body);
  } else {
    (void)r.PrefixedBytes(1);  // certificate types
    // The length is already stripped here, so the pairs are read directly instead of through
    // ParseU16List, which expects a prefix.
    auto schemes = r.PrefixedBytes(2);
    Reader s(schemes);
    while (s.Ok() && s.Left() >= 2) m.sig_schemes.push_back(s.U16());
    (void)r.PrefixedBytes(2);  // certificate authorities
  }
  if (!r.Done()) return Fail(kBadHello);
  return m;
}

}  // namespace nimbra::tlsengine
