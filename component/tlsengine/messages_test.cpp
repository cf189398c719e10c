/*
 * Checks the handshake codecs by marshalling messages, parsing them back and comparing, then by
 * damaging them and expecting a refusal. Sample supplies the ClientHello for the round-trip,
 * padding and length tests, and some of these depend on its exact layout. The ServerHello and
 * certificate tests drop the first four bytes of a marshalled message, because those parsers take
 * a bare body.
 */
#include <gtest/gtest.h>

#include "component/tlsengine/crypto.h"
#include "component/tlsengine/messages.h"

namespace nimbra::tlsengine {
namespace {

// Marshals to 168 bytes. The 32-byte session id fixes the offsets used in HostileLengths, so
// changing its size moves them.
ClientHello Sample() {
  ClientHello h;
  h.random.fill(1);
  h.session_id.assign(32, 2);
  h.cipher_suites = {0x0a0a, 0x1301, 0xc02f};
  h.extensions = {{ext::kServerName, ServerNameBody("example.com")},
                  {ext::kAlpn, AlpnBody({"h2", "http/1.1"})},
                  {ext::kKeyShare, ClientKeySharesBody({{0x0a0a, {0}}, {group::kX25519, Bytes(32, 5)}})}};
  return h;
}

TEST(ClientHelloMessage, RoundTrip) {
  auto h = Sample();
  Bytes m = h.Marshal();
  auto back = ClientHello::Parse(m);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Comparing bytes also covers field order and the extensions that are not decoded below.
  EXPECT_EQ(back->Marshal(), m);
  EXPECT_EQ(back->cipher_suites, h.cipher_suites);
  EXPECT_EQ(ParseServerName(back->Find(ext::kServerName)->body), "example.com");
  EXPECT_EQ(ParseAlpn(back->Find(ext::kAlpn)->body), (std::vector<std::string>{"h2", "http/1.1"}));
  auto ks = ParseClientKeyShares(back->Find(ext::kKeyShare)->body);
  ASSERT_TRUE(ks.has_value());
  ASSERT_EQ(ks->size(), 2u);
  EXPECT_EQ((*ks)[1].group, group::kX25519);
}

// The padding extension fills a hello of 256 to 511 bytes up to 512 and
// disappears outside that range.
TEST(ClientHelloMessage, BoringPadding) {
  // With the extra extension's 4-byte header the unpadded sizes are 172, 322, 472 and 772, so the
  // middle two are padded and the outer two are not.
  for (size_t extra : {size_t{0}, size_t{150}, size_t{300}, size_t{600}}) {
    auto h = Sample();
    h.boring_padding = true;
    h.extensions.push_back({0x1234, Bytes(extra, 0)});
    h.extensions.push_back({ext::kPadding, {}});
    // Measures the hello without its padding extension, which must be the last one for pop_back to
    // remove it.
    size_t plain = [&] {
      auto p = h;
      p.extensions.pop_back();
      return p.Marshal().size();
    }();
    Bytes m = h.Marshal();
    auto back = ClientHello::Parse(m);
    ASSERT_TRUE(back.has_value());
    bool padded = back->Find(ext::kPadding) != nullptr;
    EXPECT_EQ(padded, plain > 0xff && plain < 0x200) << extra;
    if (padded) {
      EXPECT_EQ(m.size(), 0x200u);
    }
  }
}

// Lengths read from a peer never reach past their enclosing structure.
TEST(ClientHelloMessage, HostileLengths) {
  Bytes good = Sample().Marshal();
  // Offset 3 is the low byte of the message length. The session id length follows 4 header, 2
  // version and 32 random bytes, at 38; its 32 bytes end at 70, which puts the low byte of the
  // cipher-suite length at 72.
  struct Mut {
    size_t at;
    uint8_t value;
  } muts[] = {
      {3, static_cast<uint8_t>(good[3] + 1)},  // message length one too long
      {38, 33},                                // session id longer than 32
      {38, 200},                               // session id beyond the message
      {72, 0xff},                              // cipher-suite list beyond the message
  };
  for (const auto& m : muts) {
    Bytes b = good;
    b[m.at] = m.value;
    EXPECT_FALSE(ClientHello::Parse(b).has_value()) << m.at;
  }
  // Cuts past the header must fail because the message length then promises more bytes than
  // remain.
  for (size_t n = 0; n < good.size(); n++)
    EXPECT_FALSE(ClientHello::Parse(ByteView(good.data(), n)).has_value()) << n;
}

TEST(ServerHelloMessage, ReadsExtensionsAndRefusesBadOnes) {
  ServerHello sh;
  sh.legacy_version = 0x0303;
  sh.random.fill(9);
  sh.cipher_suite = 0x1301;
  // Built by hand because a server's key_share is one bare entry, while ClientKeySharesBody would
  // put a list length in front.
  Bytes ks;
  Writer w(ks);
  w.U16(group::kX25519);
  w.Prefixed(2, Bytes(32, 4));
  sh.extensions = {{ext::kSupportedVersions, {0x03, 0x04}}, {ext::kKeyShare, ks}};
  Bytes m = sh.Marshal();
  auto back = ServerHello::Parse(ByteView(m).subspan(4));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->selected_version, kVersion13);
  ASSERT_TRUE(back->key_share.has_value());
  EXPECT_EQ(back->key_share->key, Bytes(32, 4));

  sh.extensions = {{ext::kSupportedVersions, {0x03, 0x04, 0x00}}};  // trailing byte
  m = sh.Marshal();
  EXPECT_FALSE(ServerHello::Parse(ByteView(m).subspan(4)).has_value());
  sh.extensions = {{ext::kAlpn, AlpnBody({"h2", "http/1.1"})}};  // a server selects one
  m = sh.Marshal();
  EXPECT_FALSE(ServerHello::Parse(ByteView(m).subspan(4)).has_value());
  // ParseExtensions refuses the repeat before either cookie body is read.
  sh.extensions = {{ext::kCookie, {0, 1}}, {ext::kCookie, {0, 1}}};  // duplicate
  m = sh.Marshal();
  EXPECT_FALSE(ServerHello::Parse(ByteView(m).subspan(4)).has_value());
}

TEST(CertificateMessage, RoundTripAndEmptyEntry) {
  CertificateMsg c;
  c.chain = {Bytes(10, 1), Bytes(20, 2)};
  // The TLS 1.3 pass also shows that the extensions field after a certificate is stepped over.
  for (bool tls13 : {true, false}) {
    Bytes m = c.Marshal(tls13);
    auto back = CertificateMsg::Parse(ByteView(m).subspan(4), tls13);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->chain, c.chain);
  }
  // The list length of 3 matches the zero-length entry inside it, so the refusal comes from the
  // empty certificate and not from a bad length.
  Bytes empty_entry = {0, 0, 0, 3, 0, 0, 0};
  EXPECT_FALSE(CertificateMsg::Parse(empty_entry, false).has_value());
}

}  // namespace
}  // namespace nimbra::tlsengine
