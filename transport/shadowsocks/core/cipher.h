// Picking a Shadowsocks cipher by name: the AEAD and stream method tables
// (names matched without regard to case, with the usual aliases), the
// password-to-key derivation (EVP_BytesToKey with MD5), and the Cipher that
// wraps stream and packet connections. The ShadowsocksR, Trojan and legacy
// server paths call PickCipher; the tables are read-only after start.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "transport/shadowsocks/shadowaead/shadowaead.h"
#include "transport/shadowsocks/shadowstream/shadowstream.h"

namespace nimbra::sscore {

inline const ErrorKind ErrCipherNotSupported{"cipher not supported"};

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr c, std::vector<std::byte> key) : cipher(std::move(c)), key(std::move(key)) {}
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  shadowaead::CipherPtr cipher;
  std::vector<std::byte> key;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr c, std::vector<std::byte> key) : cipher(std::move(c)), key(std::move(key)) {}
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  shadowstream::CipherPtr cipher;
  std::vector<std::byte> key;
};

// No encryption and no framing.
class DummyCipher final : public Cipher {
 public:
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// The master key of keyLen bytes: MD5(p), MD5(MD5(p) || p), ... cut.
std::vector<std::byte> Kdf(std::string_view password, size_t keyLen);

// An empty key derives it from the password; a key of the wrong length
// fails with the family's "key size error: need N bytes".
Result<CipherPtr> PickCipher(std::string_view name, std::vector<std::byte> key, std::string_view password);

}  // namespace nimbra::sscore
