// The VLESS encryption layer "mlkem768x25519plus": the client's "encryption"
// and the server's "decryption" settings, the padding schedule, the record
// layer that looks like TLS 1.3 application data (CommonConn), the header
// masking of the "random" mode (XorConn), and the 1-RTT and 0-RTT handshakes
// with the server's tickets. Works on the carrier it is given and closes only
// what it wraps; every length a peer sends is checked before it is read.
// X25519, AES and ChaCha20-Poly1305 come from libcrypto, ML-KEM-768 and
// BLAKE3 are ours (neither is in OpenSSL 3.0).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/aead/aead.h"
#include "common/net/record_layer.h"
#include "common/net/wrapper.h"
#include "common/pool/pool.h"
#include "component/mlkem/mlkem768.h"

struct evp_cipher_ctx_st;

namespace nimbra::vless::encryption {

inline const ErrorKind ErrInvalidHeader{"invalid header"};
inline const ErrorKind ErrNewHandshake{"new handshake needed"};
inline const ErrorKind ErrReplay{"replay detected"};
inline const ErrorKind ErrExpiredTicket{"expired ticket"};

inline constexpr size_t kMaxPlain = 8192;
inline constexpr size_t kTag = 16;
inline constexpr size_t kRecordHeader = 5;

using Bytes = std::span<const uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Ticket = std::array<uint8_t, 16>;

// One padding item: probability in percent, then the bounds.
struct PaddingItem {
  int64_t prob = 0, min = 0, max = 0;
};
// Length items at even positions, gaps (milliseconds) at odd ones.
Result<> ParsePadding(std::string_view s, std::vector<PaddingItem>& lens, std::vector<PaddingItem>& gaps);
struct PaddingPlan {
  size_t total = 0;
  std::vector<size_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
// The defaults when `lens` is empty.
PaddingPlan CreatPadding(const std::vector<PaddingItem>& lens, const std::vector<PaddingItem>& gaps);
// At least the smaller and below the larger (a when both are equal).
int64_t RandBetween(int64_t a, int64_t b);

// The record length a header announces; ErrInvalidHeader outside 17..17000.
Result<size_t> DecodeHeader(const uint8_t h[kRecordHeader]);
void EncodeHeader(uint8_t h[kRecordHeader], size_t sealed);

// One direction's protection: AES-256-GCM or ChaCha20-Poly1305 keyed by
// BLAKE3 key derivation (context, material); a 12-byte big-endian counter.
class Aead {
 public:
  Aead(Bytes context, Bytes key, bool aes);
  // With no nonce the counter is advanced first, then used.
  void Seal(uint8_t* out, Bytes in, Bytes ad, const uint8_t* nonce = nullptr);
  Result<> Open(uint8_t* out, Bytes in, Bytes ad, const uint8_t* nonce = nullptr);
  bool AtMax() const;

 private:
  aead::AeadPtr a_;
  std::array<uint8_t, 12> nonce_{};
};
inline constexpr std::array<uint8_t, 12> kMaxNonce = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// AES-256-CTR keyed by BLAKE3 key derivation under "VLESS".
class Ctr {
 public:
  Ctr(Bytes key, Bytes iv);
  ~Ctr();
  Ctr(const Ctr&) = delete;
  Ctr& operator=(const Ctr&) = delete;
  void Apply(uint8_t* p, size_t n);

 private:
  evp_cipher_ctx_st* ctx_;
};

// The "random" mode: record headers masked on the wire in both directions,
// bodies and skipped bytes passed as they are.
class XorConn final : public net::WrapperConn {
 public:
  XorConn(net::ConnPtr c, std::unique_ptr<Ctr> out, std::unique_ptr<Ctr> in, size_t out_skip, size_t in_skip)
      : WrapperConn(std::move(c)), ctr_(std::move(out)), peer_ctr_(std::move(in)), out_skip_(out_skip), in_skip_(in_skip) {}
  void SetPeerCtr(std::unique_ptr<Ctr> in) { peer_ctr_ = std::move(in); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;

 private:
  static void Walk(uint8_t* p, size_t n, Ctr& ctr, size_t& skip, std::array<uint8_t, 5>& head, size_t& have,
                   bool unmask_first);

  std::unique_ptr<Ctr> ctr_, peer_ctr_;
  size_t out_skip_, in_skip_;
  std::array<uint8_t, 5> out_head_{}, in_head_{};
  size_t out_have_ = 0, in_have_ = 0;
};

class ClientInstance;

// The record connection both handshakes hand out.
class CommonConn final : public net::WrapperConn, public net::RecordLayer {
 public:
  CommonConn(net::ConnPtr c, bool aes) : WrapperConn(std::move(c)), aes_(aes) {}

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  // Decrypted bytes not yet handed out, with their storage (the Vision
  // flow drains them before it reads the connection underneath).
  std::optional<pool::Buffer> ReadCached() override;
  net::ConnPtr RecordCarrier() const override { return conn_; }
  std::optional<pool::Buffer> TakePlaintext() override { return ReadCached(); }
  // Records are read with exact-length reads: nothing raw is ever held.
  std::optional<pool::Buffer> TakeRaw() override { return std::nullopt; }

  // Set by the handshakes.
  bool aes_;
  std::shared_ptr<ClientInstance> client_;  // the 0-RTT ticket's owner, until the first record
  std::vector<uint8_t> united_key_;
  std::vector<uint8_t> pre_write_;
  std::optional<Aead> aead_, peer_aead_;
  std::optional<size_t> peer_padding_;
  XorConn* xor_ = nullptr;  // the layer underneath in the "random" mode

 private:
  pool::Buffer input_;  // plaintext of the last record not yet handed out
};

struct Relay {
  bool mlkem = false;
  std::vector<uint8_t> pub;  // 32 bytes (X25519) or the 1184-byte encapsulation key
  Key32 hash32{};
  // Server side only.
  Key32 x25519_private{};
  std::shared_ptr<mlkem::KeyPair> kem;
};

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  Result<> Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xor_mode, uint32_t seconds,
                std::string_view padding);
  // 1-RTT: writes the hello and reads the server's; 0-RTT: no I/O at all.
  Task<Result<net::ConnPtr>> Handshake(net::ConnPtr conn);

  // The ticket state (read by the record layer for the withdrawal).
  std::shared_mutex mu_;
  std::chrono::steady_clock::time_point expire_{};
  std::array<uint8_t, 64> pfs_key_{};
  Ticket ticket_{};

 private:
  std::vector<Relay> relays_;
  size_t relays_length_ = 0;
  uint32_t xor_mode_ = 0;
  uint32_t seconds_ = 0;
  std::vector<PaddingItem> lens_, gaps_;
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  ~ServerInstance();
  Result<> Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xor_mode, int64_t seconds_from,
                int64_t seconds_to, std::string_view padding);
  Task<Result<net::ConnPtr>> Handshake(net::ConnPtr conn);
  void Close();

  // One expiry pass at Unix minute `minute` (the task runs it once a minute).
  void Expire(int64_t minute);
  size_t SessionCount();

 private:
  struct Session {
    std::array<uint8_t, 64> pfs_key;
    std::mutex mu;
    std::set<std::array<uint8_t, 32>> relay_keys;  // seen with this ticket
  };
  Task<void> ExpiryLoop(std::weak_ptr<ServerInstance> self);

  std::vector<Relay> relays_;
  size_t relays_length_ = 0;
  uint32_t xor_mode_ = 0;
  int64_t from_ = 0, to_ = 0;
  std::vector<PaddingItem> lens_, gaps_;

  std::shared_mutex mu_;
  bool closed_ = false;
  std::map<int64_t, Ticket> lasts_;
  std::vector<Ticket> tickets_;
  std::map<Ticket, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<asio::steady_timer> timer_;
};

// The settings texts; none (nullptr) for "" and "none".
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view encryption);
Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view decryption);

}  // namespace nimbra::vless::encryption
