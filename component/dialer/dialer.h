// The system dialer: the one place where the core opens an outbound socket.
// Host resolution, address-family racing, interface binding, routing mark,
// keep-alive, fast open and multipath TCP are applied here.
//
// Dials run on the caller's executor; the racing tasks run on the same one.
// The caller's context bounds every pending connect (cancellation closes it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/task/context.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"

namespace nimbra::dialer {

inline const ErrorKind ErrInvalidNetworkStack{"invalided network stack"};
inline const ErrorKind ErrNoIPAddress{"no ip address"};
inline const ErrorKind ErrClosedPipe{"io: read/write on closed pipe"};

// Replaces the socket dial of one address.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

using NetDialerFn = std::function<Task<Result<net::ConnPtr>>(task::Context, std::string, std::string)>;
class NetDialerFunc final : public NetDialer {
 public:
  explicit NetDialerFunc(NetDialerFn fn) : fn_(std::move(fn)) {}
  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address) override {
    return fn_(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  NetDialerFn fn_;
};

// Names the interface for a destination (empty for none); the TUN inbound
// installs one while it runs.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const net::IP& dst) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// The dial settings of one call, all zero at the start.
struct option {
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  int32_t routingMark = 0;
  int network = 0;  // 0 any, 4 IPv4 only, 6 IPv6 only
  int prefer = 0;   // 0 none, 4 IPv4, 6 IPv6
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;
  NetDialerPtr netDialer;
};

using Option = std::function<void(option&)>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool v);
Option WithAddrReuse(bool v);
Option WithRoutingMark(int32_t mark);
Option WithResolver(resolver::ResolverPtr r);
Option WithNetDialer(NetDialerPtr d);
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool v);
Option WithMPTCP(bool v);
Option WithOption(option o);
Option WithOptions(std::vector<Option> opts);

option ApplyOptions(const std::vector<Option>& opts);

// network: "tcp", "udp", "tcp4", "tcp6", "udp4", "udp6"; address "host:port".
// A udp dial gives a connected datagram socket used as a stream.
Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address,
                                       std::vector<Option> opts = {});
// An unconnected UDP socket on `address` (empty: any address, a free port);
// `remote` only chooses the interface.
Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, std::string network, std::string address,
                                              net::AddrPort remote, std::vector<Option> opts = {});

class Dialer final : public constant::Dialer {
 public:
  option Opt;
  Task<Result<net::ConnPtr>> DialContext(task::Context ctx, std::string network, std::string address) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(task::Context ctx, std::string network, std::string address,
                                                net::AddrPort raddr) override;
};
std::shared_ptr<Dialer> NewDialer(std::vector<Option> opts = {});

// Process-wide settings, read at every dial.
void SetTcpConcurrent(bool on);
bool GetTcpConcurrent();
void SetGlobalInterface(std::string name);
std::string GlobalInterface();
void SetGlobalRoutingMark(int32_t mark);
int32_t GlobalRoutingMark();
void SetGlobalInterfaceFinder(InterfaceFinderPtr f);
InterfaceFinderPtr GlobalInterfaceFinder();

}  // namespace nimbra::dialer
