// The TrustTunnel server side: the handler of one HTTP/2 stream. It checks
// the Basic proxy credentials first (407 without a body on any failure, so
// a prober learns only that this is an authenticating proxy), then the
// method (405), then dispatches on the authority: "_check" is answered 200
// and ended, "_icmp" 501 (no ICMP handler exists here), "_udp2" becomes a
// packet flow from its first datagram on, anything else a TCP tunnel to
// that "host:port" (a name stays a name).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "common/http2/http2.h"
#include "transport/http3/http3.h"
#include "common/net/packet/packet.h"
#include "common/task/context.h"

namespace nimbra::trusttunnel {

struct ServiceHandler {
  // Serve until the tunnel ends: the stream, its source and target, the user.
  std::function<Task<void>(net::ConnPtr, packet::Socksaddr, packet::Socksaddr, std::string)> NewConnection;
  // The same for a UDP flow; the destination is the first datagram's.
  std::function<Task<void>(net::PacketConnPtr, packet::Socksaddr, packet::Socksaddr, std::string)>
      NewPacketConnection;
};

class Service {
 public:
  Service(std::map<std::string, std::string> users, ServiceHandler h) : users_(std::move(users)), h_(std::move(h)) {}

  // Serves one request stream (HTTP/2 or HTTP/3) until its tunnel ends.
  Task<void> ServeStream(http2::StreamPtr st) const;
  Task<void> ServeStream(http3::RequestStreamPtr st) const;

 private:
  std::map<std::string, std::string> users_;
  ServiceHandler h_;
};

}  // namespace nimbra::trusttunnel
