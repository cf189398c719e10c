// The server handshake machine: TLS 1.3 only (RFC 8446): full handshakes,
// resumption by its own tickets (psk_dhe_ke) and, for QUIC, early data.
// Like the client it works on handshake messages per encryption level, so
// the record layer or a QUIC transport can carry it.
#pragma once

#include "component/tlsengine/ech.h"
#include "component/tlsengine/handshake.h"
#include "component/tlsengine/tickets.h"

namespace nimbra::tlsengine {

struct ServerOptions {
  // The certificate for a hello (after any replacement below); nullopt fails
  // the handshake.
  std::function<std::optional<CertifiedKey>(const ClientHello&)> certificate;
  // ALPN protocols in preference order; a client that offers ALPN but none
  // of these is refused. Empty: ALPN is not answered.
  std::vector<std::string> alpn;
  // Key-exchange groups in preference order; a group the client offers
  // without a share is asked for by HelloRetryRequest.
  std::vector<uint16_t> groups = {group::kX25519MLKEM768, group::kX25519, group::kP256, group::kP384};
  std::vector<uint16_t> suites = {0x1301, 0x1302, 0x1303};
  // Runs on the first ClientHello before the server answers. It may refuse
  // the hello, or replace it (answer the new message, header included).
  std::function<Result<std::optional<Bytes>>(const ClientHello& hello, ByteView raw)> inspect_hello;
  // Edits the ServerHello before it is sent. `hash_with` answers the
  // transcript hash as it would be with a given ServerHello message.
  std::function<void(ServerHello& sh, const std::function<Bytes(ByteView)>& hash_with)> edit_server_hello;
  // Client certificates: ask for one, require one, check the chain (leaf first).
  bool request_client_certificate = false;
  bool require_client_certificate = false;
  std::function<Result<>(const std::vector<Bytes>& chain)> verify_client_certificate;
  // Signs with this scheme whatever the client lists (REALITY's temporary
  // Ed25519 certificate, which its clients accept unasked); 0: negotiated.
  uint16_t sign_scheme = 0;
  // QUIC carries the handshake itself: no ChangeCipherSpec; the transport
  // parameters below go into EncryptedExtensions, and a client hello
  // without its own is refused.
  bool quic = false;
  Bytes quic_transport_parameters;
  // Encrypted ClientHello: the keys inner hellos are opened with; none:
  // an ECH extension is not answered.
  EchServerKeysPtr ech_keys;
  // Session tickets: one is issued after every handshake and taken back for
  // resumption; null: none issued, none accepted. Not with client
  // certificates (a ticket does not carry the client's).
  std::shared_ptr<const TicketKeys> tickets;
  std::chrono::seconds ticket_lifetime{24 * 3600};
  // Early data (QUIC only): announced in tickets as max_early_data (QUIC
  // wants 0xffffffff) and accepted from a resumed hello when the guard
  // admits it and the ticket's early_data_context equals this one.
  uint32_t max_early_data = 0;
  std::shared_ptr<EarlyDataGuard> early_data_guard;
  Bytes early_data_context;
  // The clock tickets are dated and aged by; none: the system clock.
  std::function<SystemClock::time_point()> now;
};

class ServerHandshake final : public MachineBase {
 public:
  explicit ServerHandshake(ServerOptions opts);

  Result<> Start() override { return Ok(); }
  bool Done() const override { return state_ == State::kConnected; }
  // The ClientHello the handshake answered (after any replacement).
  const ClientHello& Hello() const { return hello_; }
  const KeySchedule13& Schedule() const { return ks_; }

 private:
  enum class State { kWaitClientHello, kWaitSecondHello, kWaitCertificate, kWaitCertificateVerify, kWaitFinished, kConnected };

  Result<> Handle(Level level, const Bytes& m) override;
  Result<> OnClientHello(const Bytes& m);
  Result<> OnSecondHello(const Bytes& m);
  Result<> Answer(const Bytes& m, const ClientHello& ch, const KeyShareEntry& share);
  Result<> OnClientCertificate(ByteView body);
  Result<> OnClientCertificateVerify(ByteView body);
  Result<> OnClientFinished(const Bytes& m, ByteView body);
  Result<> OnPostHandshake(const Bytes& m, ByteView body);
  // The ticket a hello's pre_shared_key names, its binder checked against
  // the transcript before this hello (`prior`); nullopt: a full handshake.
  Result<std::optional<TicketState>> Resumption(const ClientHello& ch, const Bytes& m, ByteView prior);
  bool AcceptEarly(const ClientHello& ch, const TicketState& t) const;
  void IssueTicket();
  SystemClock::time_point Now() const { return opts_.now ? opts_.now() : SystemClock::now(); }

  ServerOptions opts_;
  State state_ = State::kWaitClientHello;
  KeySchedule13 ks_;
  Suite suite_;
  ClientHello hello_;
  uint16_t hrr_group_ = 0;
  bool sent_ccs_ = false;
  Bytes c_hs_, s_hs_, c_ap_, s_ap_;
  std::unique_ptr<EchServer> ech_;
  std::optional<TicketState> resumed_;
  uint32_t psk_age_ = 0;  // the client's ticket age, ms
  uint8_t tickets_sent_ = 0;
};

}  // namespace nimbra::tlsengine
