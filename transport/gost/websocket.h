// The WebSocket transport of the Shadowsocks "gost-plugin": the WebSocket
// carrier (TLS under it when asked) and, with mux, one smux stream in a
// session of its own over it. The dialled connection is not closed here on
// a failure; the caller does.
#pragma once

#include <map>
#include <string>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "component/ech/ech.h"
#include "component/tls/config.h"

namespace nimbra::gost {

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  tls::ConfigPtr TLSConfig;  // completed by the caller
  bool Mux = false;
  ech::ConfigPtr ECHConfig;  // with TLS
};

Task<Result<net::ConnPtr>> NewGostWebsocket(task::Context ctx, net::ConnPtr conn, Option o);

}  // namespace nimbra::gost
