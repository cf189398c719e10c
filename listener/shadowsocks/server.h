// The Shadowsocks server ("shadowsocks" listeners and the general
// "ss-config"): every method of the method table by its exact name, and the
// legacy ciphers (any other name the legacy picker knows) on the same path;
// TCP and UDP on each listen address, optionally behind simple-obfs.
// Decoded streams and datagrams go to the tunnel through the protocol
// bridge. A request that fails authentication gets no answer at all: the
// connection is drained until the client leaves (or a minute passes) and
// closed. Salts are checked by a bounded replay filter.
#pragma once

#include <string>
#include <string_view>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/config/config.h"

namespace nimbra::sslistener {

inline const ErrorKind ErrUnsupportedObfs{"unsupported simple obfs mode"};

Result<std::shared_ptr<constant::MultiAddrListener>> New(const listener::config::ShadowsocksServer& cfg,
                                                         constant::Tunnel& tunnel, inbound::Additions additions);

}  // namespace nimbra::sslistener
