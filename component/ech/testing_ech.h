// Test keys: an ECHConfig of our own making with its HPKE private key, as a
// server would publish and load them.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "component/ech/ech.h"
#include "component/hpke/hpke.h"

namespace nimbra::ech::testing {

// The list is built from key.Config by MakeKey; a test that changes the key afterwards has to
// rebuild it.
struct TestKey {
  EchKey key;
  std::vector<uint8_t> list;  // ECHConfigList holding key.Config
};

// Big-endian, so 0x0123 becomes 01 23. Only the low 16 bits are written, so v must stay below
// 65536.
inline void PutU16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The contents are built first because their length goes in front of them. `extensions` is taken
// as encoded bytes, type and length included, so tests can pass what they like.
inline std::vector<uint8_t> MarshalConfig(uint8_t id, std::span<const uint8_t> pub, const std::string& public_name,
                                          std::vector<std::pair<uint16_t, uint16_t>> suites = {{1, 1}, {1, 3}},
                                          uint8_t max_name = 0, std::vector<uint8_t> extensions = {}) {
  std::vector<uint8_t> c;
  c.push_back(id);
  PutU16(c, hpke::kKemX25519HkdfSha256);
  PutU16(c, pub.size());
  c.insert(c.end(), pub.begin(), pub.end());
  // Each suite takes four bytes, so the two default ones give a length of 8.
  PutU16(c, suites.size() * 4);
  for (auto [k, a] : suites) {
    PutU16(c, k);
    PutU16(c, a);
  }
  c.push_back(max_name);
  // A one-byte length, so the name may have at most 255 bytes.
  c.push_back(static_cast<uint8_t>(public_name.size()));
  c.insert(c.end(), public_name.begin(), public_name.end());
  PutU16(c, extensions.size());
  c.insert(c.end(), extensions.begin(), extensions.end());
  std::vector<uint8_t> out;
  PutU16(out, 0xfe0d);
  PutU16(out, c.size());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Entries go in as they are, even broken ones, under a prefix that fits their total size.
inline std::vector<uint8_t> ListOf(const std::vector<std::vector<uint8_t>>& configs) {
  std::vector<uint8_t> body;
  for (const auto& c : configs) body.insert(body.end(), c.begin(), c.end());
  std::vector<uint8_t> out;
  PutU16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Every call generates a new key pair, so two calls with the same name and id still give different
// keys.
inline TestKey MakeKey(const std::string& public_name, uint8_t id = 7) {
  auto kp = hpke::GenerateKeyPair();
  TestKey t;
  t.key.PrivateKey.assign(kp.private_key.begin(), kp.private_key.end());
  t.key.Config = MarshalConfig(id, kp.public_key, public_name);
  t.list = ListOf({t.key.Config});
  return t;
}

// The "ECH KEYS" PEM text a server loads for these keys.
inline std::string KeysPem(const std::vector<TestKey>& keys) {
  std::vector<uint8_t> body;
  for (const auto& t : keys) {
    PutU16(body, t.key.PrivateKey.size());
    body.insert(body.end(), t.key.PrivateKey.begin(), t.key.PrivateKey.end());
    PutU16(body, t.key.Config.size());
    body.insert(body.end(), t.key.Config.begin(), t.key.Config.end());
  }
  // EVP_EncodeBlock writes four letters for every three bytes begun, and a closing zero byte. For
  // 5 bytes that is 8 + 1; it returns 8, and the resize drops the zero.
  std::string b64(4 * ((body.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), body.data(), static_cast<int>(body.size()));
  b64.resize(static_cast<size_t>(n));
  return "-----BEGIN ECH KEYS-----\n" + b64 + "\n-----END ECH KEYS-----\n";
}

}  // namespace nimbra::ech::testing
