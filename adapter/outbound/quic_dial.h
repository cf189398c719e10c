// The QUIC dial of the proxies that speak QUIC: the server's address
// resolved as a UDP server's, the socket opened through the proxy's own
// dialer (its interface, routing mark and chain apply), the connection
// owning the socket from then on.
#pragma once

#include <memory>
#include <string>

#include "constant/adapters.h"
#include "transport/quic/connection.h"

namespace nimbra::outbound {

Task<Result<quic::ConnectionPtr>> DialQuic(task::Context ctx, std::string address, constant::DNSPrefer prefer,
                                           std::shared_ptr<constant::Dialer> dialer, quic::ClientConfig cfg);

}  // namespace nimbra::outbound
