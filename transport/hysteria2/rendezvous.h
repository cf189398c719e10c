// The Hysteria 2 ends' side of the rendezvous server: JSON calls with a
// bearer token, the event stream, and what each end does with them. The
// server registers its public addresses, holds the event stream, sends
// heartbeats, and answers each "punch" with fresh addresses before it
// punches; the client asks to connect and punches towards the answer.
// Requests go over the caller's stream dial; an https server URL gets TLS
// with the options' client configuration.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "component/tls/config.h"
#include "transport/hysteria2/realm.h"

namespace nimbra::hysteria2::realm {

// A stream to host:port (the tunnel's inner connection, a proxy dialer).
using StreamDial = std::function<Task<Result<net::ConnPtr>>(task::Context ctx, std::string host, uint16_t port)>;

struct RendezvousOptions {
  std::string server_url;  // http:// or https://host[:port]
  std::string token, realm_id;
  std::vector<std::string> stun_servers;  // host:port (port 3478 when left out)
  // Towards an https server: made once by NewRendezvousTLS, so a client
  // certificate is loaded once and not per request; null takes the
  // defaults.
  tls::ConfigPtr tls;
  StreamDial dial;
};

// The "realm-opts" keys of the TLS towards the rendezvous server.
struct RendezvousTLSOptions {
  std::string sni;  // the server URL's host when empty
  bool skip_cert_verify = false;
  std::string fingerprint;               // SHA-256 pin of a certificate of the server's chain
  std::string certificate, private_key;  // a client certificate: paths or PEM
  std::vector<std::string> alpn;         // http/1.1 when empty
};
// The client configuration, completed by the certificate component (roots,
// pin, client certificate), whose error it returns as is.
Result<tls::ConfigPtr> NewRendezvousTLS(std::string_view server_url, const RendezvousTLSOptions& o);

// The options as given, or an error for a URL that is not http(s) or a
// realm name missing.
Result<> CheckRendezvous(const RendezvousOptions& o);

// The STUN servers' addresses (names looked up by the proxy-server
// resolver); the ones that do not resolve are left out.
Task<std::vector<net::AddrPort>> StunAddresses(task::Context ctx, const std::vector<std::string>& servers);

// Client: STUN on the socket, the connect exchange, then punching; the
// server's address QUIC should dial.
Task<Result<net::AddrPort>> ConnectThroughRealm(task::Context ctx, const RendezvousOptions& o, RealmSocket& sock);

// Server: keeps the realm registered for this socket's addresses and
// answers punches, until Stop (which also deregisters).
class Registration : public std::enable_shared_from_this<Registration> {
 public:
  static std::shared_ptr<Registration> Start(RendezvousOptions o, std::shared_ptr<RealmSocket> sock);
  void Stop();

 private:
  Registration() = default;
  Task<void> Run(std::shared_ptr<Registration> keep);
  Task<void> Answer(std::shared_ptr<Registration> keep, std::string session, std::string data);
  RendezvousOptions o_;
  std::shared_ptr<RealmSocket> sock_;
  task::Context ctx_;
  task::CancelFunc cancel_;
};

}  // namespace nimbra::hysteria2::realm
