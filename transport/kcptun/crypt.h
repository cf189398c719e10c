// The packet ciphers of kcptun and the cipher header every datagram carries
// unless the cipher is "null":
//
//   nonce(16, random) crc32(4, LE, IEEE, over what follows) | FEC header and segments
//
// The whole datagram, header included, goes through the cipher: a block
// cipher in CFB mode with the protocol's fixed initial vector (the random
// nonce makes every datagram's stream differ), Salsa20 keyed by the first 8
// bytes as its nonce (which stay clear), a XOR table, or nothing ("none").
// A datagram whose checksum does not match after decryption is not ours and
// is dropped without a word.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::kcptun {

inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kCryptHeaderSize = 20;

inline const ErrorKind ErrUnsupportedCrypt{"kcptun: cipher not supported"};

// The cipher of every session of a client or server, built once.
struct Block {
  std::string name;            // the table's name ("aes", "salsa20", "none", "null", ...)
  std::vector<uint8_t> key;    // what the cipher takes of the derived key
  std::vector<uint8_t> table;  // "xor"
  bool HasHeader() const { return name != "null"; }
};

// The 32 bytes PBKDF2-HMAC-SHA1 derives from the pass phrase.
std::vector<uint8_t> DeriveKey(std::string_view pass);
// The block for `crypt` (a name outside the table is AES-256 and `crypt`
// becomes "aes"); fails only for the names this engine does not build.
Result<Block> MakeBlock(std::string& crypt, std::string_view pass);

// One session's cipher state (not shared between threads).
class Crypt {
 public:
  virtual ~Crypt() = default;
  virtual void Encrypt(std::span<std::byte> b) = 0;
  virtual void Decrypt(std::span<std::byte> b) = 0;
};

// Seals and opens datagrams for one session or listener.
class PacketCipher {
 public:
  explicit PacketCipher(const Block& b);
  ~PacketCipher();
  size_t HeaderSize() const { return crypt_ || none_ ? kCryptHeaderSize : 0; }
  // p starts with HeaderSize() free bytes: fills the header and encrypts.
  void Seal(std::span<std::byte> p);
  // Decrypts p in place; the bytes after the header, or an empty span when
  // the checksum fails (or p is too short).
  std::span<std::byte> Open(std::span<std::byte> p);

 private:
  std::unique_ptr<Crypt> crypt_;
  bool none_ = false;
  uint64_t nonce_[2];
};

}  // namespace nimbra::kcptun
