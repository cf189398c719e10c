/*
 * Puts a salt in front of each outgoing packet and XORs the payload with a key derived from it,
 * then reverses this on arrival. The password is hashed once into a saved state, which each packet
 * copies and finishes with its own salt. WriteTo lays the payload out behind room for the salt and
 * calls Cover; ReadFrom calls Uncover and copies the payload out.
 */
#include "transport/hysteria2/salamander.h"

#include <cstring>
#include <vector>

namespace nimbra::hysteria2 {

namespace {

// Salts come from a per-thread reserve of random bytes, refilled a few
// kilobytes at a time: one datagram must not cost a system call for its 8.
void RandomSalt(uint8_t* out) {
  constexpr size_t kReserve = 4096;
  thread_local std::array<uint8_t, kReserve> reserve;
  // Starting at the full size makes a thread's first call fill the reserve, which then lasts for
  // 512 salts of 8 bytes.
  thread_local size_t used = kReserve;
  if (used + kSalamanderSalt > kReserve) {
    randombytes_buf(reserve.data(), reserve.size());
    used = 0;
  }
  std::memcpy(out, reserve.data() + used, kSalamanderSalt);
  used += kSalamanderSalt;
}

}  // namespace

SalamanderKeyer::SalamanderKeyer(std::string_view psk) {
  crypto_generichash_init(&psk_state_, nullptr, 0, 32);
  crypto_generichash_update(&psk_state_, reinterpret_cast<const uint8_t*>(psk.data()), psk.size());
}

void SalamanderKeyer::Xor(const uint8_t* salt, std::span<uint8_t> data) const {
  // Works on a copy, so the state after the password stays intact for the next packet.
  crypto_generichash_state st = psk_state_;
  uint8_t key[32];
  crypto_generichash_update(&st, salt, kSalamanderSalt);
  crypto_generichash_final(&st, key, sizeof(key));
  // Whole 32-byte blocks first: the fixed inner loop vectorises.
  size_t i = 0;
  for (; i + sizeof(key) <= data.size(); i += sizeof(key))
    for (size_t j = 0; j < sizeof(key); ++j) data[i + j] ^= key[j];
  // i is a multiple of 32 here, so the tail starts again at key[0]: 1200 bytes are 37 blocks and a
  // tail of 16.
  for (; i < data.size(); ++i) data[i] ^= key[i % sizeof(key)];
}

void SalamanderXor(std::string_view psk, const uint8_t (&salt)[kSalamanderSalt], std::span<uint8_t> data) {
  SalamanderKeyer(psk).Xor(salt, data);
}

// The payload must already lie at at + 8; len counts it without the salt, so len + 8 bytes must be
// writable.
void SalamanderConn::Cover(uint8_t* at, size_t len) const {
  RandomSalt(at);
  keyer_.Xor(at, std::span(at + kSalamanderSalt, len));
}

size_t SalamanderConn::Uncover(uint8_t* at, size_t len) const {
  if (len <= kSalamanderSalt) return 0;  // too short to carry anything
  // XOR with the same key undoes itself; the payload stays at at + 8 and is not moved to the
  // front.
  keyer_.Xor(at, std::span(at + kSalamanderSalt, len - kSalamanderSalt));
  return len - kSalamanderSalt;
}

Task<Result<net::ReadFromResult>> SalamanderConn::ReadFrom(net::MutableBytes buf) {
  uint8_t local[2048 + kSalamanderSalt];
  for (;;) {
    auto r = co_await pc_->ReadFrom(std::as_writable_bytes(std::span(local)));
    if (!r) co_return r;
    size_t n = Uncover(local, r->n);
    // A datagram of 8 bytes or fewer is dropped and the wait goes on, so the caller sees neither
    // an error nor an empty read.
    if (!n) continue;
    n = std::min(n, buf.size());
    std::memcpy(buf.data(), local + kSalamanderSalt, n);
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
  std::memcpy(out + kSalamanderSalt, buf.data(), buf.size());
  Cover(out, buf.size());
  auto w = co_await pc_->WriteTo(std::as_bytes(std::span(out, buf.size() + kSalamanderSalt)), to);
  if (!w) co_return w;
  co_return buf.size();
}

Result<net::PacketConnPtr> NewSalamander(net::PacketConnPtr pc, std::string psk) {
  if (psk.size() < 4) return Fail(ErrSalamanderKey);
  return net::PacketConnPtr(std::make_shared<SalamanderConn>(std::move(pc), psk));
}

}  // namespace nimbra::hysteria2
