// The older Shadowsocks stream-cipher family: an IV in front of each
// direction (or datagram), then everything XORed with the key stream of that
// IV. Nothing authenticates the bytes: a wrong key gives garbage, which the
// protocol layer above notices. AES-CTR and AES-CFB come from OpenSSL; RC4
// (only in OpenSSL's legacy provider, which would change the process's
// default library context) and the ChaCha variants (counter wrap-around) are
// ours.
#pragma once

#include <memory>
#include <vector>

#include "common/aead/aead.h"
#include "common/net/conn.h"
#include "common/net/wrapper.h"

namespace nimbra::shadowstream {

using aead::Bytes;
using aead::MutBytes;

inline const ErrorKind ErrShortPacket{"short packet"};
inline const ErrorKind ErrShortBuffer{"short buffer"};

Error KeySizeError(size_t need);

// A key stream: XORs in into out (may alias) and advances.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void XOR(Bytes in, std::byte* out) = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<StreamPtr> Encrypter(Bytes iv) const = 0;
  virtual Result<StreamPtr> Decrypter(Bytes iv) const = 0;
  virtual size_t IVSize() const = 0;
  virtual size_t KeySize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// Plain RC4 keyed with 16 bytes (ShadowsocksR's auth_chain layer).
StreamPtr NewRC4(Bytes key16);

Result<CipherPtr> AESCTR(Bytes key);
Result<CipherPtr> AESCFB(Bytes key);
Result<CipherPtr> RC4MD5(Bytes key);
Result<CipherPtr> ChaCha20(Bytes key);
Result<CipherPtr> Chacha20IETF(Bytes key);
Result<CipherPtr> Xchacha20(Bytes key);

// The stream connection. The write IV is drawn once (ObtainWriteIV may be
// called before the first write, which then sends exactly that IV).
class Conn : public net::WrapperConn {
 public:
  Conn(net::ConnPtr c, CipherPtr cipher) : WrapperConn(std::move(c)), cipher_(std::move(cipher)) {}
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override { return conn_->CloseWrite(); }

  const std::vector<std::byte>& ObtainWriteIV();
  Task<Result<std::vector<std::byte>>> ObtainReadIV();
  // The peer's IV once read (empty before).
  const std::vector<std::byte>& ReadIV() const { return read_iv_; }

 private:
  CipherPtr cipher_;
  StreamPtr r_, w_;
  std::vector<std::byte> read_iv_, write_iv_;
};

Result<Bytes> Pack(MutBytes dst, Bytes plain, const Cipher& c);
Result<MutBytes> UnpackInplace(MutBytes pkt, const Cipher& c);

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

}  // namespace nimbra::shadowstream
