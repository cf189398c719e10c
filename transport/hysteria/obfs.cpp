#include "transport/hysteria/obfs.h"

#include <sodium.h>

#include <cstring>

#include "log/log.h"

namespace nimbra::hysteria {
namespace {

class XPlus final : public Obfuscator {
 public:
  explicit XPlus(std::string key) : key_(std::move(key)) {}
  size_t Deobfuscate(quic::ByteView in, quic::MutableView out) const override {
    // A packet holding only the salt is refused too. The size test comes first so that the
    // subtraction after it cannot wrap below zero.
    if (in.size() <= kXPlusSalt || out.size() < in.size() - kXPlusSalt) return 0;
    uint8_t salt[kXPlusSalt];
    std::memcpy(salt, in.data(), kXPlusSalt);
    auto ks = XPlusKeystream(key_, salt);
    size_t n = in.size() - kXPlusSalt;
    // The 32-byte keystream repeats over the payload: byte 32 uses ks[0] again.
    for (size_t i = 0; i < n; ++i) out[i] = in[kXPlusSalt + i] ^ ks[i % ks.size()];
    return n;
  }
  size_t Obfuscate(quic::ByteView in, quic::MutableView out) const override {
    if (out.size() < in.size() + kXPlusSalt) return 0;
    uint8_t salt[kXPlusSalt];
    randombytes_buf(salt, sizeof(salt));
    std::memcpy(out.data(), salt, kXPlusSalt);
    auto ks = XPlusKeystream(key_, salt);
    for (size_t i = 0; i < in.size(); ++i) out[kXPlusSalt + i] = in[i] ^ ks[i % ks.size()];
    return in.size() + kXPlusSalt;
  }
  size_t Overhead() const override { return kXPlusSalt; }

 private:
  std::string key_;
};

class Dummy final : public Obfuscator {
 public:
  size_t Deobfuscate(quic::ByteView in, quic::MutableView out) const override {
    if (out.size() < in.size()) return 0;
    if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
    return in.size();
  }
  size_t Obfuscate(quic::ByteView in, quic::MutableView out) const override {
    size_t n = std::min(in.size(), out.size());
    if (n) std::memcpy(out.data(), in.data(), n);
    return n;
  }
  size_t Overhead() const override { return 0; }
};

}  // namespace

std::array<uint8_t, 32> XPlusKeystream(std::string_view key, const uint8_t (&salt)[kXPlusSalt]) {
  crypto_hash_sha256_state st;
  std::array<uint8_t, 32> out;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  // Key first, then salt: both ends must hash in this order to get the same keystream.
  crypto_hash_sha256_update(&st, salt, kXPlusSalt);
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

ObfuscatorPtr NewXPlusObfuscator(std::string key) { return std::make_shared<XPlus>(std::move(key)); }
ObfuscatorPtr NewDummyObfuscator() { return std::make_shared<Dummy>(); }

Task<Result<net::ReadFromResult>> ObfsUdpConn::ReadFrom(net::MutableBytes buf) {
  for (;;) {
    auto r = co_await pc_->ReadFrom(std::as_writable_bytes(std::span(read_.get(), kObfsBuffer)));
    if (!r) co_return r;
    if (r->n <= Header()) co_return net::ReadFromResult{0, r->from};
    quic::MutableView out(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    size_t n = obfs_->Deobfuscate(quic::ByteView(read_.get() + Header(), r->n - Header()), out);
    if (n > 0) co_return net::ReadFromResult{n, r->from};
  }
}

Task<Result<size_t>> ObfsUdpConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  size_t head = Header();
  if (head + obfs_->Overhead() + buf.size() > kObfsBuffer) co_return Fail(ErrObfsTooLarge);
  FillHeader(write_.get());
  quic::ByteView in(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  size_t n = obfs_->Obfuscate(in, quic::MutableView(write_.get() + head, kObfsBuffer - head));
  auto w = co_await pc_->WriteTo(std::as_bytes(std::span(write_.get(), head + n)), to);
  if (!w) co_return Fail(w.error());
  // Reports the caller's payload size; the header and salt stay hidden from it.
  co_return buf.size();
}

ObfsWeChatUdpConn::ObfsWeChatUdpConn(net::PacketConnPtr pc, ObfuscatorPtr obfs)
    : ObfsUdpConn(std::move(pc), std::move(obfs)), sn_(randombytes_uniform(65536)) {
  log::Infoln("new wechat");
}

// Writes the sequence number big-endian at offsets 2 to 5, so 0x00012345 goes out as 00 01 23 45.
// The 6 bytes before the tail and its 7 make up kWeChatHeader, which must match. The number
// advances before the send, so a failed write still uses one up.
void ObfsWeChatUdpConn::FillHeader(uint8_t* out) {
  static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  out[0] = 0xa1;
  out[1] = 0x08;
  out[2] = static_cast<uint8_t>(sn_ >> 24);
  out[3] = static_cast<uint8_t>(sn_ >> 16);
  out[4] = static_cast<uint8_t>(sn_ >> 8);
  out[5] = static_cast<uint8_t>(sn_);
  std::memcpy(out + 6, kTail, sizeof(kTail));
  ++sn_;
}

net::PacketConnPtr NewObfsUdpConn(net::PacketConnPtr pc, ObfuscatorPtr obfs) {
  return std::make_shared<ObfsUdpConn>(std::move(pc), std::move(obfs));
}

net::PacketConnPtr NewObfsWeChatUdpConn(net::PacketConnPtr pc, ObfuscatorPtr obfs) {
  return std::make_shared<ObfsWeChatUdpConn>(std::move(pc), obfs ? std::move(obfs) : NewDummyObfuscator());
}

}  // namespace nimbra::hysteria
