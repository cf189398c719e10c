// The readers of our TLS engine that take a peer's handshake bytes: the
// server machine (with ECH keys, so hellos sealed to them are opened, and
// ticket keys, so a pre_shared_key's identities and binders are read) fed
// client messages at the initial level (hello, a retry's second hello,
// anything else), and the message and ticket parsers on their own.
#include "component/tlsengine/server_handshake.h"
#include "fuzz/targets.h"

namespace nimbra::fuzz {

const tlsengine::EchServerKeysPtr& FixedEchKeys();  // tls_targets.cpp

int TlsServer(const uint8_t* data, size_t size) {
  namespace te = tlsengine;
  te::ByteView in(data, size);
  // The machine keeps no certificate: every hello that gets that far fails
  // there, after its extensions and key shares were read.
  te::ServerOptions o;
  o.groups = {te::group::kX25519, te::group::kP256};
  o.ech_keys = FixedEchKeys();
  static const auto tickets = std::make_shared<te::TicketKeys>();
  o.tickets = tickets;
  te::ServerHandshake hs(o);
  // Two deliveries, so a message split across them is reassembled.
  size_t half = size / 2;
  if (hs.Provide(te::Level::kInitial, in.first(half))) (void)hs.Provide(te::Level::kInitial, in.subspan(half));
  Check(!hs.Done(), "tls: a server handshake completed without a certificate");
  (void)te::ClientHello::Parse(in);
  (void)te::TicketState::Parse(in);
  if (size >= 4) {
    auto body = in.subspan(4);
    (void)te::ServerHello::Parse(body);
    for (bool tls13 : {false, true}) {
      (void)te::CertificateMsg::Parse(body, tls13);
      (void)te::CertificateRequestMsg::Parse(body, tls13);
    }
  }
  return 0;
}

}  // namespace nimbra::fuzz
