/*
 * Turns a cipher name plus a key or password into an object that wraps connections. PickCipher
 * uppercases the name, maps short AEAD names to their full form, and looks in the AEAD table
 * before the stream table. The row found gives the key length, which Kdf fills from the password
 * when no key was passed, and the function that builds the cipher. The resulting object then hands
 * that one cipher to the stream and packet connections it wraps.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <openssl/evp.h>

namespace nimbra::sscore {
namespace {

// A table row: the exact key length in bytes and the maker to call with such a key. The AES rows
// share one maker across three key lengths, so the length check in PickCipher is what ties a name
// to its AES variant.
struct AeadRow {
  size_t key;
  Result<shadowaead::CipherPtr> (*make)(aead::Bytes);
};
struct StreamRow {
  size_t key;
  Result<shadowstream::CipherPtr> (*make)(aead::Bytes);
};

// Built on first use, which C++ makes safe across threads, and const afterwards. Keys must be in
// upper case because PickCipher uppercases before the lookup.
const std::map<std::string, AeadRow, std::less<>>& AeadTable() {
  static const std::map<std::string, AeadRow, std::less<>> t = {
      {"AEAD_AES_128_GCM", {16, shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, shadowaead::AESGCM}},
      {"AEAD_AES_128_CCM", {16, shadowaead::AESCCM}},
      {"AEAD_AES_192_CCM", {24, shadowaead::AESCCM}},
      {"AEAD_AES_256_CCM", {32, shadowaead::AESCCM}},
      {"AEAD_CHACHA20_POLY1305", {32, shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, shadowaead::XChacha20Poly1305}},
      {"AEAD_CHACHA8_POLY1305", {32, shadowaead::Chacha8Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, shadowaead::XChacha8Poly1305}},
  };
  return t;
}

const std::map<std::string, StreamRow, std::less<>>& StreamTable() {
  static const std::map<std::string, StreamRow, std::less<>> t = {
      {"RC4-MD5", {16, shadowstream::RC4MD5}},         {"AES-128-CTR", {16, shadowstream::AESCTR}},
      {"AES-192-CTR", {24, shadowstream::AESCTR}},     {"AES-256-CTR", {32, shadowstream::AESCTR}},
      {"AES-128-CFB", {16, shadowstream::AESCFB}},     {"AES-192-CFB", {24, shadowstream::AESCFB}},
      {"AES-256-CFB", {32, shadowstream::AESCFB}},     {"CHACHA20", {32, shadowstream::ChaCha20}},
      {"CHACHA20-IETF", {32, shadowstream::Chacha20IETF}}, {"XCHACHA20", {32, shadowstream::Xchacha20}},
  };
  return t;
}

// Matches whole names only, so CHACHA20-IETF stays a stream cipher while CHACHA20-IETF-POLY1305
// becomes an AEAD one. A name not listed comes back unchanged, which lets full AEAD names and
// stream names through.
std::string Alias(std::string n) {
  static const std::map<std::string, std::string, std::less<>> a = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  auto it = a.find(n);
  return it == a.end() ? n : it->second;
}

}  // namespace

net::ConnPtr AeadCipher::StreamConn(net::ConnPtr c) const { return std::make_shared<shadowaead::Conn>(std::move(c), cipher); }
net::PacketConnPtr AeadCipher::PacketConn(net::PacketConnPtr pc) const {
  return std::make_shared<shadowaead::PacketConn>(std::move(pc), cipher);
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowstream::Conn>(std::move(c), cipher);
}
net::PacketConnPtr StreamCipher::PacketConn(net::PacketConnPtr pc) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(pc), cipher);
}

std::vector<std::byte> Kdf(std::string_view password, size_t keyLen) {
  std::vector<std::byte> out;
  unsigned char prev[16];
  unsigned int n = 0;
  std::vector<unsigned char> in;
  while (out.size() < keyLen) {
    in.clear();
    // From the second round on, the previous digest goes before the password. For 24 bytes the
    // loop runs twice and yields 32, and the resize below keeps the first digest and 8 bytes of
    // the second.
    if (!out.empty()) in.insert(in.end(), prev, prev + 16);
    in.insert(in.end(), password.begin(), password.end());
    EVP_Digest(in.data(), in.size(), prev, &n, EVP_md5(), nullptr);
    for (auto c : prev) out.push_back(std::byte(c));
  }
  out.resize(keyLen);
  return out;
}

Result<CipherPtr> PickCipher(std::string_view name0, std::vector<std::byte> key, std::string_view password) {
  std::string name(name0);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  // Decided before the tables are consulted, so the key and password are ignored.
  if (name == "DUMMY") return CipherPtr(std::make_shared<DummyCipher>());
  name = Alias(std::move(name));
  if (auto it = AeadTable().find(name); it != AeadTable().end()) {
    if (key.empty()) key = Kdf(password, it->second.key);
    // A key that was passed in is neither stretched nor cut: a wrong length is an error, even when
    // a password is also given.
    if (key.size() != it->second.key) return Fail(shadowaead::KeySizeError(it->second.key));
    NIMBRA_TRY(auto c, it->second.make(key));
    // The key is moved only now, after the maker has used it.
    return CipherPtr(std::make_shared<AeadCipher>(std::move(c), std::move(key)));
  }
  if (auto it = StreamTable().find(name); it != StreamTable().end()) {
    if (key.empty()) key = Kdf(password, it->second.key);
    if (key.size() != it->second.key) return Fail(shadowstream::KeySizeError(it->second.key));
    NIMBRA_TRY(auto c, it->second.make(key));
    return CipherPtr(std::make_shared<StreamCipher>(std::move(c), std::move(key)));
  }
  return Fail(ErrCipherNotSupported);
}

}  // namespace nimbra::sscore
