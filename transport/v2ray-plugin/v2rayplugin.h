// The v2ray-plugin transport of Shadowsocks: the WebSocket carrier (TLS
// under it when asked), optionally framed as the one Mux.Cool
// sub-connection towards a fixed target. The dialled connection is not
// closed here on a failure; the caller does.
#pragma once

#include <map>
#include <string>

#include "common/net/wrapper.h"
#include "common/task/context.h"
#include "component/ech/ech.h"
#include "component/tls/config.h"

namespace nimbra::v2rayplugin {

inline const ErrorKind ErrInvalidMetaLen{"invalid metalen"};

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  tls::ConfigPtr TLSConfig;  // completed by the caller (roots, pin, client certificate)
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  ech::ConfigPtr ECHConfig;  // with TLS
};

Task<Result<net::ConnPtr>> NewV2rayObfs(task::Context ctx, net::ConnPtr conn, Option o);

// One Mux.Cool sub-connection (id 0, TCP to 127.0.0.1:0) over conn: the
// opening frame leaves with the first write; writes longer than 65,535
// bytes go as several data frames; a write reports the caller's length.
net::ConnPtr NewMux(net::ConnPtr conn);

}  // namespace nimbra::v2rayplugin
