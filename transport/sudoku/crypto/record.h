// The Sudoku record layer: length-prefixed AEAD records whose 12-byte header
// (epoch, sequence number) is both nonce and additional data, keyed per
// direction and epoch from a base key, read strictly in order. "none" passes
// bytes through. Also the Edwards25519 helpers that let a server hold the
// public form of a key whose private form its clients hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/aead/aead.h"
#include "common/net/wrapper.h"

namespace nimbra::sudoku::crypto {

inline constexpr size_t kMaxRecord = 65535;
inline constexpr int64_t kEpochBytes = 32 << 20;
inline constexpr uint32_t kMaxEpochJump = 8;

using Bytes = std::vector<uint8_t>;

class RecordConn final : public net::WrapperConn {
 public:
  static Result<std::shared_ptr<RecordConn>> New(net::ConnPtr inner, std::string method, const Bytes& send,
                                                 const Bytes& recv);
  RecordConn(net::ConnPtr inner, std::string method) : WrapperConn(std::move(inner)), method_(std::move(method)) {}

  Result<> Rekey(const Bytes& send, const Bytes& recv);
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  Result<> Reset();
  Result<aead::AeadPtr> AeadFor(const Bytes& base, uint32_t epoch) const;

  std::string method_;
  Bytes base_send_, base_recv_;
  aead::AeadPtr send_aead_, recv_aead_;
  uint32_t send_aead_epoch_ = 0, recv_aead_epoch_ = 0;
  uint32_t send_epoch_ = 0;
  uint64_t send_seq_ = 0;
  int64_t send_bytes_ = 0;
  uint32_t send_epoch_updates_ = 0;
  uint32_t recv_epoch_ = 0;
  uint64_t recv_seq_ = 0;
  bool recv_init_ = false;
  Bytes read_buf_;
  size_t read_off_ = 0;
  Bytes frame_;
  Bytes in_;
  // A frame read in part when a read failed (a deadline passed): the next
  // read goes on from there instead of losing the stream's framing.
  uint8_t lb_[2] = {0, 0};
  size_t lb_got_ = 0, in_got_ = 0;
  bool in_body_ = false;
};

// Epoch key: HMAC-SHA256(base, "sudoku-record:" || method || epoch BE32).
Bytes DeriveEpochKey(const Bytes& base, std::string_view method, uint32_t epoch);

// A private key in hexadecimal (32-byte scalar or 64-byte split key) to the
// canonical encoding of its public point.
Result<std::array<uint8_t, 32>> RecoverPublicKey(std::string_view hex);
// True when b is a valid Edwards25519 point encoding; its canonical form goes
// to out.
bool CanonicalPoint(const uint8_t* b, std::array<uint8_t, 32>& out);
std::string EncodePoint(const std::array<uint8_t, 32>& p);

}  // namespace nimbra::sudoku::crypto
