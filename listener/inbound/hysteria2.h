// The "hysteria2" named inbound: one Hysteria 2 server over every listen
// address of the entry (UDP sockets only).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "listener/inbound/base.h"
#include "listener/inbound/inbounds.h"

namespace nimbra::inbound {

// Registration of the server with a rendezvous server.
using Hysteria2RealmOption = listener::config::Hysteria2RealmOption;

// The server's keys under the inbound's names, with the inbound's own
// multiplexer record.
struct Hysteria2Option : listener::config::Hysteria2ServerKeys {
  BaseOption base;
  inbound::MuxOption MuxOption;
  static void Describe(structure::Fields<Hysteria2Option>& f);
  // The server's record, listening on `listen`.
  listener::config::Hysteria2Server ToServer(std::string listen) const;
};

Result<std::shared_ptr<constant::InboundListener>> NewHysteria2(Hysteria2Option option);

// The "hysteria2-realm" named inbound: the rendezvous server (TCP).
struct Hysteria2RealmServerOption {
  BaseOption base;
  std::string Token;
  int MaxRealms = 65536;
  int MaxRealmsPerIP = 4;
  std::string TrustedProxyHeader;
  std::string RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
  NIMBRA_TLS_SERVER_MEMBERS;
  std::vector<std::string> ALPN{"h2", "http/1.1"};
  static void Describe(structure::Fields<Hysteria2RealmServerOption>& f);
};

Result<std::shared_ptr<constant::InboundListener>> NewHysteria2RealmServer(Hysteria2RealmServerOption option);

}  // namespace nimbra::inbound
