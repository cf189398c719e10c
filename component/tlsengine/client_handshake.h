// The client handshake machine: TLS 1.3 (RFC 8446) and TLS 1.2 with ECDHE
// and AEAD suites (RFC 5246, 5289, 7627, 7905). It sends the ClientHello it
// is given, shaped by the caller, and keeps to what that hello offered.
#pragma once

#include <chrono>
#include <deque>

#include "component/tlsengine/ech.h"
#include "component/tlsengine/handshake.h"

namespace nimbra::tlsengine {

// A TLS 1.3 session a server offered to resume (RFC 8446 section 4.6.1).
struct ClientSession {
  uint16_t cipher_suite = 0;
  Hash hash = Hash::kSha256;
  Bytes ticket;
  Bytes psk;  // the resumption PSK of the ticket
  uint32_t age_add = 0;
  std::chrono::steady_clock::time_point received;
  std::chrono::steady_clock::time_point expires;
  std::vector<Bytes> peer_certificates;  // as the full handshake saw them
  std::string alpn;
  // The early_data extension of the ticket (RFC 8446 section 4.6.1); 0: none.
  uint32_t max_early_data = 0;
  // What the carrier remembers with the ticket (QUIC: the server's
  // transport parameters, for 0-RTT).
  Bytes carrier_state;
  // The obfuscated age of the ticket at `now`.
  uint32_t ObfuscatedAge(std::chrono::steady_clock::time_point now) const;
};

// A TLS 1.2 session the server's ticket resumes (RFC 5077).
struct ClientSession12 {
  uint16_t cipher_suite = 0;
  bool ems = false;
  Bytes master;
  Bytes ticket;
  std::vector<Bytes> peer_certificates;  // as the full handshake saw them
};

struct ClientOptions {
  std::string server_name;
  // Checks the presented chain (leaf first); absent: every chain passes.
  std::function<Result<>(const HandshakeInfo&)> verify_certificate;
  // Runs once the server's certificate and signature are checked, before
  // the client's Finished is sent; an error fails the handshake.
  std::function<Result<>(const HandshakeInfo&)> verify_connection;
  // Answers a certificate request; nullopt sends none.
  std::function<std::optional<CertifiedKey>(const std::vector<uint16_t>& schemes)> client_certificate;
  // Inflates a compressed certificate message (RFC 8879) of an algorithm
  // the hello offered into at most `size` bytes; absent: none offered.
  std::function<Result<Bytes>(uint16_t algorithm, ByteView data, size_t size)> decompress_certificate;
  // Signature schemes accepted from the server beyond those the hello offers.
  std::vector<uint16_t> accept_schemes;
  uint16_t min_version = kVersion12;
  // An ECHConfigList: the hello is sent encrypted inside an outer hello
  // that names the configuration's public name. On rejection the server is
  // verified for that name and the handshake fails with ErrECHRejected.
  Bytes ech_config_list;
  // QUIC carries the handshake itself: no ChangeCipherSpec, no TLS 1.2.
  bool quic = false;
  // The session the hello's pre_shared_key extension (its last) names; its
  // binder is computed here. psk_dhe_ke only: a key share is still needed.
  std::shared_ptr<const ClientSession> resume;
  // Receives each ticket the server issues after a TLS 1.3 handshake.
  std::function<void(ClientSession)> on_session;
  // Sends early data under the resumed session when the hello offers it
  // (an early_data extension before the pre_shared_key): the client's
  // early traffic keys follow the hello (QUIC only: no EndOfEarlyData).
  bool early_data = false;
  // The TLS 1.2 ECDHE key for the server's curve; absent or null: a fresh one.
  std::function<KeySharePtr(uint16_t group)> tls12_key_share;
  // TLS 1.2: the session whose ticket the hello's session_ticket extension
  // carries; a server that echoes the hello's session id resumes it.
  std::shared_ptr<const ClientSession12> resume12;
  // Receives each TLS 1.2 ticket the server issues, with its session.
  std::function<void(ClientSession12)> on_session12;
};

class ClientHandshake final : public MachineBase {
 public:
  // raw: the hello as it is to be sent (a caller may have edited the bytes
  // after marshalling); empty: hello.Marshal().
  ClientHandshake(ClientOptions opts, ClientHello hello, std::vector<KeySharePtr> shares, Bytes raw = {});

  // Queues the ClientHello.
  Result<> Start() override;
  bool Done() const override { return state_ == State::kConnected; }
  const Bytes& SentHello() const { return raw_; }
  // TLS 1.3 secrets for exporters and tests.
  const KeySchedule13& Schedule() const { return ks_; }

 private:
  enum class State {
    kWaitServerHello,
    kWaitEncryptedExtensions,
    kWaitCertificate,  // or CertificateRequest (1.3)
    kWaitCertificateVerify,
    kWaitFinished,
    kWait12Certificate,
    kWait12KeyExchange,
    kWait12HelloDone,
    kWait12Finished,
    kWait12ResumedFinished,
    kConnected,
  };

  Result<> Handle(Level level, const Bytes& m) override;
  Result<> OnServerHello(const Bytes& m, ByteView body);
  Result<> OnHelloRetry(const ServerHello& sh, const Bytes& m);
  Result<> OnServerHello13(const ServerHello& sh, const Bytes& m);
  Result<> OnEncryptedExtensions(ByteView body);
  Result<> OnCertificateRequest(const Bytes& m, ByteView body, bool tls13);
  Result<> OnCertificate(ByteView body, bool tls13);
  Result<> OnCertificateVerify(ByteView body);
  Result<> OnFinished13(const Bytes& m, ByteView body);
  Result<> OnServerKeyExchange(ByteView body);
  Result<> OnHelloDone12();
  Result<> OnFinished12(const Bytes& m, ByteView body);
  Result<> OnResumedFinished12(const Bytes& m, ByteView body);
  Result<> OnTicket12(const Bytes& m, ByteView body);
  // The TLS 1.2 key block of master12_: (client write, server write).
  std::pair<TrafficKeys, TrafficKeys> Keys12() const;
  Result<> OnPostHandshake(const Bytes& m, ByteView body);
  Result<> CheckChain();
  Result<Bytes> Inflate(ByteView body);
  // ECH: the server's answer decides between the inner and outer hello.
  Result<> EchDecide(const ServerHello& sh, const Bytes& m);
  void EchReject();
  void SendHello();
  // Writes the PSK binder into the tail of raw (RFC 8446 section 4.2.11.2).
  void FillBinder(Bytes& raw);
  bool OffersPsk() const;
  Result<> OnNewSessionTicket(ByteView body);
  Result<> OnRecordSizeLimit(ByteView body);

  bool Offered(uint16_t suite) const;
  bool OfferedScheme(uint16_t scheme) const;

  ClientOptions opts_;
  ClientHello hello_;
  std::vector<KeySharePtr> shares_;
  Bytes raw_;
  State state_ = State::kWaitServerHello;
  KeySchedule13 ks_;
  Suite suite_;
  bool retried_ = false;
  uint16_t hrr_suite_ = 0;
  bool sent_ccs_ = false;
  bool cert_requested_ = false;
  Bytes cert_request_context_;
  std::vector<uint16_t> cert_request_schemes_;
  Bytes c_hs_, s_hs_, c_ap_, s_ap_;
  Bytes res_master_;     // resumption master secret, once the handshake is done
  bool resumed_ = false;  // the server accepted the offered PSK
  bool quic_params_ = false;
  // TLS 1.2
  uint16_t kx_group_ = 0;
  Bytes kx_server_public_;
  bool ems_ = false;
  bool ticket12_ = false;  // the server promised a NewSessionTicket
  Bytes new_ticket12_;     // the one it sent
  std::array<uint8_t, 32> server_random12_{};
  Bytes master12_;
  enum class Ech : uint8_t { kOff, kOffered, kAcceptedByRetry, kAccepted, kRejected };
  Ech ech_state_ = Ech::kOff;
  std::unique_ptr<EchClient> ech_;
  Bytes outer_log_;  // the outer hellos, while the server has not decided
};

}  // namespace nimbra::tlsengine
