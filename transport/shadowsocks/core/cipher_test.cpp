/*
 * Checks cipher selection, key derivation and the wrapped connections from the outside. Names are
 * resolved first and the resulting type and its salt or IV size compared; then data goes through
 * real socket pairs and through the datagram functions. Expected values come from a separate path
 * where one exists: plain MD5 calls for Kdf and OpenSSL's HKDF for the subkey. The coroutine tests
 * run to completion inside RunSyncVoid.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::sscore {
namespace {

using net::testing::TcpPair;

std::vector<std::byte> Md5(std::string_view s) {
  std::vector<std::byte> out(16);
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_md5(), nullptr);
  return out;
}

// Covers the lookup from name to cipher, then the failures, then Kdf. The key is left empty in the
// table cases, so each also goes through the password derivation.
TEST(PickCipher, NamesAliasesAndKeys) {
  struct Case {
    const char* name;
    bool ok;
    size_t salt;  // 0 for a stream cipher
    size_t iv;
  };
  for (const Case& c : {Case{"aes-256-gcm", true, 32, 0}, Case{"AES-256-GCM", true, 32, 0},
                        Case{"aead_aes_256_gcm", true, 32, 0}, Case{"aes-128-gcm", true, 16, 0},
                        Case{"aes-192-ccm", true, 24, 0}, Case{"chacha20-ietf-poly1305", true, 32, 0},
                        Case{"xchacha8-ietf-poly1305", true, 32, 0}, Case{"chacha20-ietf", false, 0, 12},
                        Case{"chacha20", false, 0, 8}, Case{"xchacha20", false, 0, 24}, Case{"rc4-md5", false, 0, 16},
                        Case{"aes-256-cfb", false, 0, 16}}) {
    SCOPED_TRACE(c.name);
    auto p = PickCipher(c.name, {}, "pw");
    ASSERT_TRUE(p);
    // A nonzero salt marks an AEAD case. The casts check which family was chosen, and the sizes
    // tell apart names that differ little: chacha20 has an IV of 8 bytes, chacha20-ietf 12 and
    // xchacha20 24.
    if (c.salt) {
      auto* a = dynamic_cast<const AeadCipher*>(p->get());
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->cipher->SaltSize(), c.salt);
    } else {
      auto* s = dynamic_cast<const StreamCipher*>(p->get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->cipher->IVSize(), c.iv);
    }
  }
  EXPECT_TRUE(dynamic_cast<const DummyCipher*>(PickCipher("DuMmY", {}, "")->get()));
  for (const char* bad : {"none", "rc4", ""}) EXPECT_TRUE(PickCipher(bad, {}, "pw").error().Is(ErrCipherNotSupported));
  // The 20-byte key is not empty, so it is not replaced by one derived from the password, and the
  // length check has to reject it.
  auto wrong = PickCipher("AES-256-CFB", std::vector<std::byte>(20), "");
  EXPECT_EQ(wrong.error().Message(), "key size error: need 32 bytes");

  EXPECT_EQ(Kdf("secret", 16), Md5("secret"));
  auto k24 = Kdf("secret", 24);
  auto first = Md5("secret");
  std::string second(reinterpret_cast<const char*>(first.data()), 16);
  auto m2 = Md5(second + "secret");
  // 24 bytes take the whole first digest and the first 8 bytes of the second, which is MD5 over
  // the first digest followed by the password.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), k24.begin()));
  EXPECT_TRUE(std::equal(m2.begin(), m2.begin() + 8, k24.begin() + 16));
}

// Every family through a real socket pair: one write, read back in pieces.
TEST(PickCipher, StreamsRoundTripAndDatagramsDiffer) {
  task::RunSyncVoid([]() -> Task<void> {
    for (const char* name : {"aes-128-gcm", "aes-256-ccm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                             "chacha8-ietf-poly1305", "aes-128-cfb", "aes-192-ctr", "rc4-md5", "chacha20",
                             "chacha20-ietf", "xchacha20"}) {
      SCOPED_TRACE(name);
      auto c = *PickCipher(name, {}, "pass");
      auto [a, b] = co_await TcpPair();
      auto ca = c->StreamConn(a);
      auto cb = c->StreamConn(b);
      // The message is longer than the 16383 bytes a Shadowsocks AEAD chunk can carry, so those
      // ciphers must split it.
      std::string msg(20000, 'x');
      // The pattern repeats every 23 bytes, so pieces that are swapped or lost tend to show up in
      // the final comparison, which a message of one letter would hide.
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('a' + i % 23);
      auto w = co_await ca->Write(net::AsBytes(msg));
      EXPECT_EQ(*w, msg.size());
      std::string got;
      // At most 777 bytes come back per read, so the message takes at least 26 reads and opened
      // bytes must be kept between them.
      std::vector<std::byte> buf(777);
      while (got.size() < msg.size()) {
        auto r = co_await cb->Read(buf);
        // The usual ASSERT macros contain a plain return, which a coroutine does not allow.
        // Stopping here also keeps a failed read from being dereferenced below.
        NIMBRA_CO_ASSERT(r.has_value());
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      EXPECT_EQ(got, msg);
    }
    // Datagrams: each has its own salt; a datagram shorter than any salt is
    // a short packet.
    auto c = *PickCipher("aes-256-gcm", {}, "pass");
    // A reference into the object c holds, so c must outlive its use.
    auto& ac = *dynamic_cast<const AeadCipher*>(c.get())->cipher;
    std::vector<std::byte> d1(100), d2(100), out(100);
    auto p1 = shadowaead::Pack(d1, net::AsBytes("same"), ac);
    auto p2 = shadowaead::Pack(d2, net::AsBytes("same"), ac);
    // Both calls seal the same four bytes with the same key, so the fresh salt is what makes them
    // differ. Each packet takes 32 + 4 + 16 = 52 bytes of its 100-byte buffer.
    EXPECT_FALSE(std::equal(p1->begin(), p1->end(), p2->begin()));
    auto u = shadowaead::Unpack(out, *p1, ac);
    EXPECT_EQ(net::AsText(*u), "same");
    // Ten bytes cannot hold the 32-byte salt.
    EXPECT_TRUE(shadowaead::Unpack(out, net::ConstBytes(d1.data(), 10), ac).error().Is(shadowaead::ErrShortPacket));
    auto sc = *PickCipher("aes-256-cfb", {}, "pass");
    auto& st = *dynamic_cast<const StreamCipher*>(sc.get())->cipher;
    std::vector<std::byte> seven(7), iv16(16);
    EXPECT_TRUE(shadowstream::UnpackInplace(seven, st).error().Is(shadowstream::ErrShortPacket));
    // The boundary case: 16 bytes are exactly one IV, which is a valid packet with an empty
    // payload, while the 7 bytes above are too short.
    EXPECT_TRUE(shadowstream::UnpackInplace(iv16, st)->empty());
  });
}

// An AEAD stream is ready when its socket is, or at once while it holds
// opened bytes the caller has not taken.
TEST(PickCipher, AeadStreamReadinessFollowsSocketAndHeldBytes) {
  task::RunSyncVoid([]() -> Task<void> {
    auto c = *PickCipher("aes-128-gcm", {}, "pass");
    auto [a, b] = co_await TcpPair();
    co_await net::testing::ExpectReadinessFollowsBytes(c->StreamConn(a), c->StreamConn(b));
  });
}

// The subkey is HKDF-SHA1(master, salt, "ss-subkey"): OpenSSL's own HKDF is
// the oracle, over every key length of the methods, salts up to and past
// one SHA-1 block, and lengths that end inside an expansion block.
TEST(Subkey, MatchesOpenSslHkdf) {
  // Returns n bytes derived by OpenSSL from the same master and salt, as the value to compare
  // with.
  auto oracle = [](std::span<const std::byte> master, std::span<const std::byte> salt, size_t n) {
    std::vector<std::byte> out(n);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* k = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA1";
    char info[] = "ss-subkey";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::byte*>(master.data()), master.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::byte*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1), OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_KDF_derive(k, reinterpret_cast<unsigned char*>(out.data()), n, params), 1);
    EVP_KDF_CTX_free(k);
    EVP_KDF_free(kdf);
    return out;
  };
  // Repeatable test bytes, reduced modulo 256. The seed sets the start, 31 for 1 and 62 for 2, so
  // that master and salt differ even at equal lengths.
  auto bytes = [](size_t n, int seed) {
    std::vector<std::byte> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<unsigned>(seed * 31 + i * 7));
    return v;
  };
  struct Case {
    size_t master, salt, out;
  };
  // HKDF-SHA1 expands in blocks of 20 bytes: 20 is exactly one, 32 ends inside the second, and 41
  // needs a third for one byte. The salt is the HMAC key, so 64 just fills the hash block, while
  // 65 and 100 are hashed down first.
  for (const Case& c : {Case{16, 16, 16}, Case{24, 24, 24}, Case{32, 32, 32}, Case{32, 32, 20}, Case{32, 32, 41},
                        Case{64, 64, 64}, Case{16, 65, 16}, Case{16, 100, 32}}) {
    SCOPED_TRACE(testing::Message() << c.master << "/" << c.salt << "/" << c.out);
    auto master = bytes(c.master, 1), salt = bytes(c.salt, 2);
    std::vector<std::byte> got(c.out);
    shadowaead::Subkey(master, salt, got);
    EXPECT_EQ(got, oracle(master, salt, c.out));
    // The context each thread keeps is clean for the next derivation.
    std::vector<std::byte> again(c.out);
    // The buffer starts zeroed, so a second call that wrote nothing would fail the comparison.
    shadowaead::Subkey(master, salt, again);
    EXPECT_EQ(again, got);
  }
}

}  // namespace
}  // namespace nimbra::sscore
