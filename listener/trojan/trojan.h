// The Trojan server: TLS (or a plain port when allowed), optionally a
// Shadowsocks AEAD layer under the header, the 56-byte key
// looked up among the users, then a TCP request, a UDP association or (not
// in this build) a multiplexed session. A wrong key or a malformed header
// ends the stream with nothing written back.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/config/config.h"
#include "listener/bridge/server.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/trojan/trojan.h"

namespace nimbra::trojanserver {

inline const ErrorKind ErrInsecure{"disallow using Trojan without both certificates/reality/ss/allow-insecure config"};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static Result<std::shared_ptr<Listener>> New(const listener::config::TrojanServer& config, constant::Tunnel& tunnel,
                                               inbound::Additions additions = {});
  Result<> Close();
  // The record as JSON, as it was passed to New.
  std::string Config() const { return config_.String(); }
  std::vector<net::Addr> AddrList() const { return server_ ? server_->AddrList() : std::vector<net::Addr>{}; }

  // Serves one stream; it is closed when this returns.
  Task<void> HandleConn(net::ConnPtr conn, inbound::Additions extra = {});

 private:
  // base: the stream whose first-request deadline the request clears (conn
  // when none).
  Task<void> HandleCommand(net::ConnPtr conn, inbound::Additions additions, bool in_session = false,
                           net::ConnPtr base = nullptr);
  // One stream of a multiplexed session (command 0x7F), closed when done.
  static Task<void> ServeSessionStream(std::shared_ptr<Listener> self, net::ConnPtr st, inbound::Additions additions);

  listener::config::TrojanServer config_;
  std::map<std::string, std::string, std::less<>> keys_;  // key text -> user name
  sscore::CipherPtr ss_;  // the ss-option layer under the key, or none
  bridge::ListenerHandlerPtr handler_;
  bridge::ServerListenerPtr server_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace nimbra::trojanserver
