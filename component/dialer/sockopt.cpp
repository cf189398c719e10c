/*
 * Supplies the steps that tie a raw socket to an interface, a source address or a routing mark
 * before it is used. There are two ways to choose an interface: the bindIface functions append a
 * device-binding step to a Control chain, which runs later on each socket, while the fallback
 * functions look up an address of the interface and use that as the local one. ICMPControl does
 * its work when the socket is prepared, reading the global interface and mark at that moment. A
 * step that returns an error stops the preparation.
 */
#include "component/dialer/sockopt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "log/log.h"

#include <net/if.h>

#include <cstring>

namespace nimbra::dialer {

namespace {

bool In(std::string_view n, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (n == s) return true;
  return false;
}

// Linux applies IP_UNICAST_IF to unconnected UDP sends only (a TCP connect
// ignores it), so the socket is bound to the device instead: that steers
// every family and protocol.
Result<> BindDevice(int fd, int index, std::string_view what) {
  char name[IF_NAMESIZE] = {};
  // SO_BINDTODEVICE takes a name, not an index. Looking it up for each socket follows a renamed
  // interface, and fails if the index is gone.
  if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr)
    return Fail(Error::FromErrno(errno).Wrap(what));
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0)
    return Fail(Error::FromErrno(errno).Wrap(what));
  return Ok();
}

// Go's strconv of a port: a 16-bit decimal, 0 otherwise.
uint16_t PortOf(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return 0;
  unsigned v = 0;
  // Five digits at most keep v at 99999 or below, so it cannot overflow; the range check at the
  // end then turns "70000" into 0. The limit counts leading zeros: "00080" gives 80, "000080"
  // gives 0.
  if (hp->second.empty() || hp->second.size() > 5) return 0;
  for (char c : hp->second) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v > 65535 ? 0 : static_cast<uint16_t>(v);
}

}  // namespace

bool IsGlobalUnicast(const net::IP& ip0) {
  auto ip = net::Unmap(ip0);
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return false;
    if (ip.to_v4() == asio::ip::address_v4::broadcast()) return false;
    return true;
  }
  return !ip.to_v6().is_link_local();
}

void AddControl(Control& chain, Control next) {
  if (!chain) {
    chain = std::move(next);
    return;
  }
  // The old chain is moved into the new closure, so adding A, B and C nests as ((A, B), C). next
  // must hold a function, since calling an empty one throws std::bad_function_call.
  chain = [prev = std::move(chain), next = std::move(next)](std::string_view network, std::string_view address,
                                                             int fd) -> Result<> {
    NIMBRA_TRY_VOID(prev(network, address, fd));
    return next(network, address, fd);
  };
}

Result<> bind4(int fd, int index) { return BindDevice(fd, index, "bind4"); }
Result<> bind6(int fd, int index) { return BindDevice(fd, index, "bind6"); }

Control bindControl(int ifaceIndex, std::optional<net::AddrPort>) {
  return [ifaceIndex](std::string_view network, std::string_view address, int fd) -> Result<> {
    auto ap = net::AddrPort::Parse(address);
    if (ap && !IsGlobalUnicast(ap->addr)) return Ok();
    // One device binding serves both families (a dual-stack wildcard socket
    // included), so a single call is made and named by the socket's family.
    if (In(network, {"ip4", "tcp4", "udp4"})) return bind4(fd, ifaceIndex);
    if (In(network, {"ip6", "tcp6", "udp6"})) return bind6(fd, ifaceIndex);
    return Ok();
  };
}

Result<> bindIfaceToDialer(const std::string& ifaceName, DialSettings& d, std::string_view, const net::IP& dst) {
  NIMBRA_TRY(auto ifc, iface::ResolveInterface(ifaceName));
  // The index is fixed now, but no socket is touched until the chain runs.
  AddControl(d.control, bindControl(ifc->Index, net::AddrPort(dst, 0)));
  return Ok();
}

Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc, std::string_view,
                                            std::string address, const net::AddrPort& remote) {
  NIMBRA_TRY(auto ifc, iface::ResolveInterface(ifaceName));
  AddControl(lc.control, bindControl(ifc->Index, remote));
  // Device binding leaves the listen address as it was; fallbackBindIfaceToListenConfig returns a
  // replacement instead.
  return address;
}

Result<> fallbackBindIfaceToDialer(const std::string& ifaceName, DialSettings& d, std::string_view network,
                                   const net::IP& dst) {
  if (!IsGlobalUnicast(dst)) return Ok();
  // Keeps a port that was already set, so only the address part changes; 0 lets the kernel choose.
  uint16_t port = d.localAddr ? d.localAddr->port : 0;
  NIMBRA_TRY(auto local, LookupLocalAddrFromIfaceName(ifaceName, network, dst, port));
  d.localAddr = local;
  return Ok();
}

Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, ListenConfig&,
                                                    std::string_view network, std::string address,
                                                    const net::AddrPort&) {
  uint16_t port = PortOf(address);
  NIMBRA_TRY(auto local, LookupLocalAddrFromIfaceName(ifaceName, network, std::nullopt, port));
  return local.String();
}

Result<net::AddrPort> LookupLocalAddrFromIfaceName(const std::string& ifaceName, std::string_view network,
                                                   const std::optional<net::IP>& dst0, uint16_t port) {
  NIMBRA_TRY(auto ifc, iface::ResolveInterface(ifaceName));
  std::optional<net::IP> dst;
  if (dst0) dst = net::Unmap(*dst0);
  // A placeholder that one of the four branches below replaces. A digit in the network name
  // decides the family, then the destination's family, and with neither it is IPv4.
  Result<iface::Prefix> pick = Fail(iface::ErrAddrNotFound);
  if (In(network, {"tcp4", "udp4"})) {
    pick = ifc->PickIPv4Addr(dst);
  } else if (In(network, {"tcp6", "udp6"})) {
    pick = ifc->PickIPv6Addr(dst);
  } else if (dst && !dst->is_v4()) {
    pick = ifc->PickIPv6Addr(dst);
  } else {
    pick = ifc->PickIPv4Addr(dst);
  }
  if (!pick) return Fail(pick.error());
  // Other networks, such as "ip4", have no port to pair with the address and are refused even when
  // one was found.
  if (!network.starts_with("tcp") && !network.starts_with("udp")) return Fail(iface::ErrAddrNotFound);
  return net::AddrPort(pick->addr, port);
}

void addrReuseToListenConfig(ListenConfig& lc) {
  // Hung on the chain because SO_REUSEADDR has to be set before the bind to have an effect on it.
  AddControl(lc.control, [](std::string_view, std::string_view, int fd) -> Result<> {
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return Fail(Error::FromErrno(errno, "setsockopt"));
    return Ok();
  });
}

void printMarkWarn() {
  static std::once_flag once;
  // One notice per process, even when several threads prepare sockets at once.
  std::call_once(once, [] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

Result<> bindMark(int fd, int32_t mark) {
  // Zero stands for "no mark". Other values keep their bit pattern in the conversion below, so -1
  // becomes 0xffffffff.
  if (mark == 0) return Ok();
  uint32_t v = static_cast<uint32_t>(mark);
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &v, sizeof v) == 0) return Ok();
  // Marks need CAP_NET_ADMIN; without it the socket works unmarked.
  if (errno == EPERM || errno == EACCES || errno == ENOPROTOOPT) {
    printMarkWarn();
    return Ok();
  }
  return Fail(Error::FromErrno(errno, "set routing mark"));
}

Control ICMPControl(const net::IP& dst) {
  return [dst](std::string_view network, std::string_view address, int fd) -> Result<> {
    std::string name = GlobalInterface();
    if (name.empty()) {
      // The finder is asked only when no global interface is set; if it has no name either, the
      // socket gets the mark alone.
      if (auto f = GlobalInterfaceFinder()) name = f->FindInterfaceName(dst);
    }
    // A throwaway holder: bindIfaceToDialer leaves its step in d.control, which is run on fd
    // straight away below.
    DialSettings d;
    if (!name.empty()) NIMBRA_TRY_VOID(bindIfaceToDialer(name, d, network, dst));
    NIMBRA_TRY_VOID(bindMark(fd, GlobalRoutingMark()));
    if (!d.control) return Ok();
    return d.control(network, address, fd);
  };
}

}  // namespace nimbra::dialer
