#include "transport/hysteria2/salamander.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace nimbra::hysteria2 {

void SalamanderXor(std::string_view psk, const uint8_t (&salt)[kSalamanderSalt], std::span<uint8_t> data) {
  crypto_generichash_state st;
  uint8_t key[32];
  crypto_generichash_init(&st, nullptr, 0, sizeof(key));
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(psk.data()), psk.size());
  crypto_generichash_update(&st, salt, sizeof(salt));
  crypto_generichash_final(&st, key, sizeof(key));
  // Whole 32-byte blocks first: the fixed inner loop vectorises.
  size_t i = 0;
  for (; i + sizeof(key) <= data.size(); i += sizeof(key))
    for (size_t j = 0; j < sizeof(key); ++j) data[i + j] ^= key[j];
  for (; i < data.size(); ++i) data[i] ^= key[i % sizeof(key)];
}

Task<Result<net::ReadFromResult>> SalamanderConn::ReadFrom(net::MutableBytes buf) {
  uint8_t local[2048 + kSalamanderSalt];
  for (;;) {
    auto r = co_await pc_->ReadFrom(std::as_writable_bytes(std::span(local)));
    if (!r) co_return r;
    if (r->n <= kSalamanderSalt) continue;  // too short to carry anything
    uint8_t salt[kSalamanderSalt];
    std::memcpy(salt, local, sizeof(salt));
    std::span<uint8_t> body(local + kSalamanderSalt, r->n - kSalamanderSalt);
    SalamanderXor(psk_, salt, body);
    size_t n = std::min(body.size(), buf.size());
    std::memcpy(buf.data(), body.data(), n);
    co_return net::ReadFromResult{n, r->from};
  }
}

Task<Result<size_t>> SalamanderConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  uint8_t local[2048 + kSalamanderSalt];
  std::vector<uint8_t> big;
  uint8_t* out = local;
  if (buf.size() + kSalamanderSalt > sizeof(local)) {
    big.resize(buf.size() + kSalamanderSalt);
    out = big.data();
  }
  uint8_t salt[kSalamanderSalt];
  randombytes_buf(salt, sizeof(salt));
  std::memcpy(out, salt, sizeof(salt));
  std::memcpy(out + kSalamanderSalt, buf.data(), buf.size());
  SalamanderXor(psk_, salt, std::span(out + kSalamanderSalt, buf.size()));
  auto w = co_await pc_->WriteTo(std::as_bytes(std::span(out, buf.size() + kSalamanderSalt)), to);
  if (!w) co_return w;
  co_return buf.size();
}

Result<net::PacketConnPtr> NewSalamander(net::PacketConnPtr pc, std::string psk) {
  if (psk.size() < 4) return Fail(ErrSalamanderKey);
  return net::PacketConnPtr(std::make_shared<SalamanderConn>(std::move(pc), std::move(psk)));
}

}  // namespace nimbra::hysteria2
