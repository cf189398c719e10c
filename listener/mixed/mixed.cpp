/*
 * Serves three proxy protocols on one port by peeking at a connection's first byte and passing the
 * buffered stream to the matching handler. New fills in a config with the default auth store and
 * goes through NewWithConfig, which installs HandleConn on a SOCKS listener.
 */
#include "listener/mixed/mixed.h"

#include "common/net/bufconn.h"
#include "listener/http/http.h"
#include "listener/socks/socks.h"

namespace nimbra::mixed {

namespace {

Task<void> HandleConn(net::ConnPtr conn, constant::Tunnel& tunnel, socks::AuthStorePtr store,
                      inbound::Additions additions) {
  auto bc = net::NewBufferedConn(std::move(conn));
  // Peeking leaves the byte in bc, so the handlers must be given bc to see it again. An empty
  // result means nothing arrived to choose by.
  auto peek = co_await bc->Peek(1);
  if (peek.bytes.empty()) {
    (void)bc->Close();
    co_return;
  }
  switch (static_cast<uint8_t>(peek.bytes[0])) {
    case 4:
      co_await socks::HandleSocks4(bc, tunnel, std::move(store), std::move(additions));
      break;
    case 5:
      co_await socks::HandleSocks5(bc, tunnel, std::move(store), std::move(additions));
      break;
    // Whatever is not 4 or 5 lands here, such as the 'G' (0x47) of a GET.
    default:
      co_await http::HandleConn(bc, tunnel, std::move(store), std::move(additions));
      break;
  }
}

}  // namespace

Result<socks::ListenerPtr> NewWithConfig(const socks::AuthServer& config, constant::Tunnel& tunnel,
                                         inbound::Additions additions) {
  return socks::Listener::Start(config, tunnel, std::move(additions), "DEFAULT-MIXED", &HandleConn);
}

Result<socks::ListenerPtr> New(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions) {
  socks::AuthServer config;
  config.Listen = std::string(addr);
  config.AuthStore = socks::DefaultAuthStore();
  return mixed::NewWithConfig(config, tunnel, std::move(additions));
}

}  // namespace nimbra::mixed
