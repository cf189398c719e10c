// What a handshake machine hands its carrier. A machine takes handshake
// bytes per encryption level and answers actions: bytes to send at a level
// and keys to install. The TLS record layer is one carrier; a QUIC
// transport (CRYPTO frames, RFC 9001) can drive the same machines.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "component/tlsengine/messages.h"
#include "component/tlsengine/record.h"

struct evp_pkey_st;

namespace nimbra::tlsengine {

enum class Level : uint8_t { kInitial = 0, kEarly = 1, kHandshake = 2, kApplication = 3 };

struct Action {
  enum class Kind : uint8_t {
    kSend,              // data: handshake bytes at `level`
    kChangeCipherSpec,  // a CCS record (TLS 1.2, and TLS 1.3 middlebox compatibility)
    kWriteKeys,         // protect what follows at `level` with keys
    kReadKeys,          // expect records at `level` under keys (TLS 1.2: after the peer's CCS)
  };
  Kind kind = Kind::kSend;
  Level level = Level::kInitial;
  Bytes data;
  TrafficKeys keys;
};

// The TLS 1.3 keying-material exporter of one connection (RFC 8446
// section 7.5); empty until the server's Finished is known.
struct Exporter {
  Hash hash = Hash::kSha256;
  Bytes secret;  // exporter_master_secret
  bool Ready() const { return !secret.empty(); }
  Result<Bytes> Export(std::string_view label, ByteView context, size_t length) const;
};

// Facts about a handshake for callers and verification callbacks.
struct HandshakeInfo {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;  // the key-exchange group used
  std::string alpn;
  std::string server_name;
  std::vector<Bytes> peer_certificates;  // DER, leaf first
  bool did_resume = false;
  bool complete = false;
  // 0-RTT: the client offered early data; the server took it.
  bool early_data_offered = false;
  bool early_data_accepted = false;
  bool ech_accepted = false;
  // The server's ECHConfigList after it rejected ECH (may be empty).
  Bytes ech_retry_configs;
  // The record_size_limit the peer announced (RFC 8449); 0: none.
  uint16_t record_size_limit = 0;
  // QUIC: the body of the server's quic_transport_parameters extension.
  Bytes quic_transport_parameters;
  Exporter exporter;
};

// A certificate and its key offered to a peer that asks.
struct CertifiedKey {
  std::vector<Bytes> chain;  // leaf first
  std::shared_ptr<evp_pkey_st> key;
};

// Reassembles handshake messages of one level; each is capped.
class MessageBuffer {
 public:
  Result<> Add(ByteView data);
  // The next complete message (header included); empty when none yet.
  Result<Bytes> Next();
  bool Empty() const { return buf_.empty(); }

 private:
  Bytes buf_;
};

// A handshake machine of either side, as its carrier drives it.
class Machine {
 public:
  virtual ~Machine() = default;
  // Queues what the machine sends first (the client's hello).
  virtual Result<> Start() = 0;
  // Handshake bytes received at a level (including post-handshake messages).
  virtual Result<> Provide(Level level, ByteView data) = 0;
  virtual std::vector<Action> TakeActions() = 0;
  virtual bool Done() const = 0;
  virtual const HandshakeInfo& Info() const = 0;
  // The alert to send for the last failure.
  virtual uint8_t FailureAlert() const = 0;
};

// The TLS 1.3 key schedule (RFC 8446 section 7.1).
struct KeySchedule13 {
  Hash hash = Hash::kSha256;
  Bytes early, handshake, master;
  void Init(Hash h, ByteView psk);
  Bytes DeriveSecret(ByteView secret, std::string_view label, ByteView transcript_hash) const;
  Bytes EmptyHash() const { return Digest(hash, {}); }
  void SetShared(ByteView shared);  // handshake secret, then master secret
  Bytes FinishedKey(ByteView traffic_secret) const;
  Bytes NextTrafficSecret(ByteView secret) const;  // KeyUpdate
};

// What a TLS 1.3 CertificateVerify signs (RFC 8446 section 4.4.3).
inline constexpr std::string_view kServerVerifyContext = "TLS 1.3, server CertificateVerify";
inline constexpr std::string_view kClientVerifyContext = "TLS 1.3, client CertificateVerify";
Bytes SignedContent13(std::string_view context, ByteView hash);
// The public key of a DER certificate; null when it does not parse.
std::shared_ptr<evp_pkey_st> CertificateKey(const Bytes& der);
bool ConstantEqual(ByteView a, ByteView b);

enum Alert : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kIllegalParameter = 47,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
  kMissingExtension = 109,
  kCertificateRequired = 116,
  kUnsupportedExtension = 110,
  kNoApplicationProtocol = 120,
};

// The text of an alert received from the peer, in the usual wording.
std::string AlertText(uint8_t alert);

// What both machines share: message reassembly per level, the queue of
// actions, the transcript and the failure alert.
class MachineBase : public Machine {
 public:
  Result<> Provide(Level level, ByteView data) override;
  std::vector<Action> TakeActions() override { return std::exchange(actions_, {}); }
  const HandshakeInfo& Info() const override { return info_; }
  uint8_t FailureAlert() const override { return alert_; }

 protected:
  // One complete message (header included) received at a level.
  virtual Result<> Handle(Level level, const Bytes& m) = 0;
  Result<> Fail(uint8_t alert, Error e);
  // Queues a message at a level and adds it to the transcript.
  void Send(Level l, ByteView m);
  void Keys(Action::Kind k, Level l, TrafficKeys keys);
  void CipherChange();
  // A TLS 1.3 KeyUpdate: the peer's next secret, and ours when asked.
  Result<> OnKeyUpdate(ByteView body, const KeySchedule13& ks, const Suite& suite, Bytes& read_secret,
                       Bytes& write_secret);

  std::vector<Action> actions_;
  MessageBuffer buffers_[4];
  Level last_level_ = Level::kInitial;
  Transcript transcript_;
  uint8_t alert_ = kHandshakeFailure;
  HandshakeInfo info_;
};

}  // namespace nimbra::tlsengine
