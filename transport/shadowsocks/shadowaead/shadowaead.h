// The Shadowsocks AEAD family: per-connection subkeys (HKDF-SHA1 of the
// master key and a random salt, info "ss-subkey"), the salt-prefixed chunk
// stream (on the shared chunk stream of common/aead, sealed 2-byte lengths
// of at most 0x3FFF) and single sealed datagrams. The plaintext (a target
// address in front, for Shadowsocks) is the caller's; nothing here closes
// what it did not open.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/aead/chunk.h"
#include "common/net/conn.h"
#include "common/net/wrapper.h"

namespace nimbra::shadowaead {

using aead::Bytes;
using aead::MutBytes;

inline const ErrorKind ErrShortPacket{"short packet"};
inline const ErrorKind ErrShortBuffer{"short buffer"};
inline constexpr size_t kMaxPayload = 0x3FFF;

// "key size error: need N bytes"
Error KeySizeError(size_t need);

// The AEAD family cipher: one master key, an AEAD per salt.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<aead::AeadPtr> Encrypter(Bytes salt) const = 0;
  virtual Result<aead::AeadPtr> Decrypter(Bytes salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

using AeadMaker = Result<aead::AeadPtr> (*)(Bytes key);
// A cipher over any AEAD maker; the salt is the key length, at least 16.
Result<CipherPtr> NewCipher(Bytes master, AeadMaker make);

Result<CipherPtr> AESGCM(Bytes key);
Result<CipherPtr> AESCCM(Bytes key);
Result<CipherPtr> Chacha20Poly1305(Bytes key);
Result<CipherPtr> XChacha20Poly1305(Bytes key);
Result<CipherPtr> Chacha8Poly1305(Bytes key);
// 20 rounds, not 8: the same AEAD as XChacha20Poly1305.
Result<CipherPtr> XChacha8Poly1305(Bytes key);

// HKDF-SHA1(master, salt, "ss-subkey") of the master key's length.
void Subkey(Bytes master, Bytes salt, MutBytes out);

// The stream: our salt then chunks going out, the peer's salt then chunks
// coming in. An empty Write sends a zero chunk (2 + tag bytes) that the
// peer's Read reports as aead::ErrZeroChunk.
class Conn : public net::WrapperConn {
 public:
  Conn(net::ConnPtr c, CipherPtr cipher) : WrapperConn(std::move(c)), cipher_(std::move(cipher)) {}

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  // Ready at once while bytes or an error are held, else when the socket
  // below is: a relay waits here before it lends a buffer to Read.
  Task<Result<>> WaitReadable() override;
  std::optional<pool::Buffer> ReadCached() override {
    if (replayed_) return std::nullopt;
    return r_.TakePlain();
  }

  const CipherPtr& cipher() const { return cipher_; }
  // The salt of each direction once it is known (empty before).
  const std::vector<std::byte>& ReadSalt() const { return read_salt_; }
  const std::vector<std::byte>& WriteSalt() const { return write_salt_; }
  // Opens the receiving side (reads the salt) without reading payload.
  Task<Result<>> OpenReader();
  // A salt check (a server's replay filter) sees the peer's salt once the
  // first chunk has opened, and refuses that read and every later one.
  void SetSaltCheck(std::function<bool(Bytes)> check) { salt_check_ = std::move(check); }
  // Each Read returns at most one chunk's payload (Snell's datagrams).
  void SetChunkPerRead(bool on) { r_.SetChunkPerRead(on); }

 private:
  Result<> OpenWriter();

  CipherPtr cipher_;
  aead::ChunkReader r_;
  aead::ChunkWriter w_;
  std::vector<std::byte> read_salt_, write_salt_;
  std::function<bool(Bytes)> salt_check_;
  bool salt_unchecked_ = false;
  bool replayed_ = false;
};

inline const ErrorKind ErrReplayedSalt{"salt replayed"};

// One datagram: salt, then the plaintext sealed once with the zero nonce.
// Pack writes into dst (salt + plaintext + tag bytes at least).
Result<Bytes> Pack(MutBytes dst, Bytes plain, const Cipher& c);
// Unpack opens pkt into dst (at least pkt - salt - tag bytes; may alias
// pkt's payload part).
Result<MutBytes> Unpack(MutBytes dst, Bytes pkt, const Cipher& c);

// Datagrams sealed one by one over an inner packet connection; the
// plaintext is opaque here.
class PacketConn : public net::WrapperPacketConn {
 public:
  PacketConn(net::PacketConnPtr pc, CipherPtr c) : WrapperPacketConn(std::move(pc)), cipher_(std::move(c)) {}
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override;
  // The plaintext inside the lent buffer.
  Task<Result<net::LentPacket>> WaitReadFrom() override;

 private:
  CipherPtr cipher_;
};

}  // namespace nimbra::shadowaead
