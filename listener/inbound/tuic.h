// The "tuic" named inbound: one TUIC server over every listen address of
// the entry (UDP sockets only).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "listener/inbound/base.h"
#include "listener/inbound/inbounds.h"

namespace nimbra::inbound {

struct TuicOption {
  BaseOption base;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;  // UUID text -> password
  NIMBRA_TLS_SERVER_MEMBERS;
  std::string CongestionController = "bbr";
  int MaxIdleTime = 15000;
  int AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN{"h3"};
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 0;
  std::string BBRProfile;
  inbound::MuxOption MuxOption;
  static void Describe(structure::Fields<TuicOption>& f);
};

Result<std::shared_ptr<constant::InboundListener>> NewTuic(TuicOption option);

}  // namespace nimbra::inbound
