// The Snell server (versions 4 and 5): one TCP listener per listen address,
// optionally behind the simple-obfs HTTP or TLS disguise, serving ping,
// connect (with or without reuse of the stream for further requests) and UDP
// relay requests. Streams and flows go to the tunnel through the
// protocol-server bridge. A stream whose first bytes do not open with the
// key gets no answer: it is drained until the client leaves (or a minute
// passes) and closed, as the Shadowsocks server does.
#pragma once

#include <memory>
#include <string>

#include "adapter/inbound/metadata.h"
#include "common/structure/structure.h"
#include "constant/tunnel.h"

namespace nimbra::snellserver {

inline const ErrorKind ErrVersion{"snell inbound version is not supported"};
inline const ErrorKind ErrNoPsk{"snell inbound requires psk"};
inline const ErrorKind ErrObfsMode{"snell inbound obfs mode error"};

struct Config {
  std::string Listen;
  std::string Psk;
  int Version = 0;
  bool UDP = true;
  std::string ObfsMode;
  std::string ObfsHost;
  static void Describe(structure::Fields<Config>& f);
  std::string String() const;
};

Result<std::shared_ptr<constant::MultiAddrListener>> New(const Config& cfg, constant::Tunnel& tunnel,
                                                         inbound::Additions additions);

}  // namespace nimbra::snellserver
