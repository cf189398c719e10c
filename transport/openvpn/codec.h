// The wire side of the OpenVPN client: its settings record, the opcode and
// control packet forms, tls-crypt, the key-method 2 records with the key
// derivation, the data channel (AEAD or CBC with HMAC, replay window, ping,
// comp-lzo framing) and the pushed options. Everything here works on bytes
// it is given; no sockets, no tasks (those are in client.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/aead/aead.h"
#include "common/errors/error.h"
#include "common/net/addr.h"
#include "component/cidr/ipcidr_set.h"

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

namespace nimbra::openvpn {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

inline const ErrorKind ErrNilConfig{"nil openvpn client config"};
inline const ErrorKind ErrTLSCryptAuth{"tls-crypt authentication failed"};
inline const ErrorKind ErrDataNotReady{"openvpn data channel is not ready"};

// ---------------------------------------------------------------------------
// Settings

struct ClientConfig {
  std::string RemoteHost;
  uint16_t RemotePort = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  std::string Username;
  std::string Password;
  std::chrono::nanoseconds PingInterval{0};
  std::chrono::nanoseconds PingRestart{0};
  Bytes TLSCryptKey;  // 256 bytes when a tls-crypt key is configured

  Result<> Prepare();
  Result<> ValidateInstallScriptSubset() const;
  std::string RemoteAddress() const;
  size_t DataCipherKeyLength() const;
  bool LZO() const { return CompLZO == "yes"; }
};

Result<Bytes> DecodeStaticKey(std::string_view text);

// ---------------------------------------------------------------------------
// Packets

using Opcode = uint8_t;
inline constexpr Opcode kHardResetClientV1 = 1, kHardResetServerV1 = 2, kSoftResetV1 = 3, kControlV1 = 4,
                        kAckV1 = 5, kDataV1 = 6, kHardResetClientV2 = 7, kHardResetServerV2 = 8, kDataV2 = 9,
                        kHardResetClientV3 = 10, kControlWkcV1 = 11;

std::string OpcodeString(Opcode op);
bool IsControl(Opcode op);
bool HasMessageID(Opcode op);
inline uint8_t OpcodeKeyID(Opcode op, uint8_t key_id) { return static_cast<uint8_t>(op << 3 | (key_id & 7)); }

using SessionID = std::array<uint8_t, 8>;
Result<SessionID> NewSessionID();

class TLSCrypt;

struct ControlPacket {
  Opcode Op = 0;
  uint8_t KeyID = 0;
  SessionID LocalSession{};
  std::vector<uint32_t> AckIDs;
  SessionID AckRemoteSession{};
  uint32_t MessageID = 0;
  Bytes Payload;

  Result<Bytes> EncodePlain() const;
  Result<Bytes> Encode(const TLSCrypt* crypt, uint32_t packet_id, uint32_t time) const;
};

struct DecodedPlain {
  std::vector<uint32_t> acks;
  SessionID ack_session{};
  uint32_t message_id = 0;
  Bytes payload;
};
Result<DecodedPlain> DecodeControlPlain(Opcode op, View plain);

struct DecodedControl {
  ControlPacket packet;
  uint32_t packet_id = 0, time = 0;
};
Result<DecodedControl> DecodeControlPacket(const TLSCrypt* crypt, View packet);

class TLSCrypt {
 public:
  static Result<std::shared_ptr<TLSCrypt>> New(View key, bool client);
  Result<Bytes> Wrap(View header, uint32_t packet_id, uint32_t time, View plain) const;
  struct Unwrapped {
    Bytes header;
    uint32_t packet_id = 0, time = 0;
    Bytes plain;
  };
  Result<Unwrapped> Unwrap(View packet) const;

 private:
  std::array<uint8_t, 32> enc_cipher_{}, enc_hmac_{}, dec_cipher_{}, dec_hmac_{};
};

// ---------------------------------------------------------------------------
// Key-method 2

struct KeySource {
  std::array<uint8_t, 48> PreMaster{};
  std::array<uint8_t, 32> Random1{}, Random2{};
};
struct KeySource2 {
  KeySource Client, Server;
};
struct KeyMethod2Record {
  KeySource2 Sources;
  std::string Options, Username, Password, PeerInfo;
  Bytes MarshalClient() const;
};
struct KeyMaterial {
  Bytes SendCipherKey, SendHMACKey, RecvCipherKey, RecvHMACKey;
};

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peer_info, std::string user,
                                                   std::string password);
Result<KeyMethod2Record> ParseServerKeyMethod2Record(View b);
std::string InstallScriptOptionsString(const std::string& proto, const std::string& cipher, const std::string& auth,
                                       const std::string& comp_lzo);
std::string InstallScriptPeerInfo(const std::string& comp_lzo, const std::string& cipher);
Result<KeyMaterial> DeriveClientKeyMaterial(size_t key_len, const KeySource2& src, const SessionID& client,
                                            const SessionID& server);
// The TLS 1.0 PRF (P_MD5 xor P_SHA1).
Bytes OpenVPNPRF(View secret, std::string_view label, std::initializer_list<View> seed, size_t n);

// ---------------------------------------------------------------------------
// Data channel

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;
inline constexpr std::array<uint8_t, 16> kPingPayload = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                                                         0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};
bool IsPingPacket(View payload);
inline constexpr uint8_t kLZONone = 0xFA, kLZOCompressed = 0x66;
inline constexpr size_t kMaxDecompressed = 65536;
// The IP packet of a comp-lzo framed payload: a view into the payload, or
// into `out` when it was compressed (LZO1X).
Result<View> LZO1XDecompressSafe(View payload, Bytes& out);

// Encrypt is called by one task at a time, Decrypt by one task at a time
// (the two may run together): each direction keeps its own cipher state.
class DataChannel {
 public:
  // Packets carry `key_id` (the control channel's key they were made under).
  static Result<std::unique_ptr<DataChannel>> New(const KeyMaterial& km, const std::string& cipher,
                                                  const std::string& auth, uint32_t peer_id, uint8_t key_id = 0);
  ~DataChannel();
  // Appends the data packet for `payload` (with `prefix` bytes in front of
  // the payload inside the encryption: the comp-lzo byte) to out.
  Result<> Encrypt(View payload, Bytes& out, std::optional<uint8_t> prefix = std::nullopt);
  // The payload, decrypted in place inside `packet`.
  Result<std::span<uint8_t>> Decrypt(std::span<uint8_t> packet);
  View Header() const { return {header_.data(), header_len_}; }
  uint8_t KeyID() const { return static_cast<uint8_t>(header_[0] & 7); }

 private:
  DataChannel() = default;
  Result<> AcceptPacketID(uint32_t id);

  bool aead_mode_ = false;
  aead::AeadPtr send_aead_, recv_aead_;
  evp_cipher_ctx_st *send_block_ = nullptr, *recv_block_ = nullptr;
  evp_mac_ctx_st *send_mac_ = nullptr, *recv_mac_ = nullptr;
  size_t auth_size_ = 0;
  std::array<uint8_t, 12> send_iv_{}, recv_iv_{};
  std::array<uint8_t, 4> header_{};
  size_t header_len_ = 1;
  std::mutex mu_;
  uint32_t send_packet_id_ = 0;
  uint32_t recv_highest_ = 0;
  uint64_t recv_window_ = 0;
  bool recv_seen_ = false;
  Bytes rand_buf_;
  size_t rand_off_ = 0;
  Bytes scratch_;  // decrypt side
};

Result<size_t> DataPacketHeaderSize(View packet);

// ---------------------------------------------------------------------------
// Pushed options

struct PushReply {
  std::string Raw;
  std::vector<cidr::Prefix> Prefixes;
  std::vector<cidr::Prefix> Routes;
  std::vector<net::IP> DNS;
  uint32_t PeerID = kNoPeerID;
  bool Redirect = false;
  bool BlockIPv6 = false;
};
Result<PushReply> ParsePushReply(std::string_view text);
std::vector<std::string> SplitPushOptions(std::string_view text);
// Leading one bits of an IPv4 mask, or nullopt when it is not contiguous.
std::optional<int> IPv4MaskSize(const net::IP& mask);

}  // namespace nimbra::openvpn
