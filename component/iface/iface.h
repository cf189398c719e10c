// A short-lived snapshot of the host's network interfaces: by name, by owned
// address and by network (longest prefix). Rebuilt at most every 20 s and at
// once after FlushCache. Reading the system table is a local netlink query,
// so lookups are plain calls that may run on an I/O thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"
#include "component/cidr/ipcidr_set.h"

namespace nimbra::iface {

inline const ErrorKind ErrIfaceNotFound{"interface not found"};
inline const ErrorKind ErrAddrNotFound{"addr not found"};

using Prefix = cidr::Prefix;

enum Flags : uint32_t {
  FlagUp = 1 << 0,
  FlagBroadcast = 1 << 1,
  FlagLoopback = 1 << 2,
  FlagPointToPoint = 1 << 3,
  FlagMulticast = 1 << 4,
  FlagRunning = 1 << 5,
};

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  std::vector<Prefix> Addresses;  // in the system's order

  bool Up() const { return Flags & FlagUp; }
  // The first accepted prefix containing dst (even link-local), else the
  // first accepted one that is not link-local; "addr not found" otherwise.
  Result<Prefix> PickIPv4Addr(const std::optional<net::IP>& dst) const;
  Result<Prefix> PickIPv6Addr(const std::optional<net::IP>& dst) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;

Result<InterfacePtr> ResolveInterface(const std::string& name);
// The interface holding exactly this address, else the one whose network
// contains it (longest prefix).
Result<InterfacePtr> ResolveInterfaceByAddr(const net::IP& addr);
// Whether the address is one of the addresses of an interface that is up.
Result<bool> IsLocalIp(const net::IP& addr);
Result<std::map<std::string, InterfacePtr>> Interfaces();
void FlushCache();

// Whether a prefix contains an address of its own family.
bool PrefixContains(const Prefix& p, const net::IP& ip);

}  // namespace nimbra::iface
