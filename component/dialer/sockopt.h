// Socket-level steps of the dialer: interface binding, routing marks, fast
// open and the socket-preparation chain they hang on.
//
// Linux layer: interface binding uses SO_BINDTODEVICE (IP_UNICAST_IF does not
// steer TCP connects on Linux), routing marks SO_MARK
// (without CAP_NET_ADMIN the mark is skipped with a one-time notice), fast
// open TCP_FASTOPEN_CONNECT.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/addr.h"

namespace nimbra::dialer {

// Runs on the raw socket after it is created, before connect or bind.
using Control = std::function<Result<>(std::string_view network, std::string_view address, int fd)>;

// A system dial's settings beside the address.
struct DialSettings {
  Control control;
  std::optional<net::AddrPort> localAddr;
  bool mptcp = false;
};
struct ListenConfig {
  Control control;
};

// The earlier step runs first and its failure stops the chain.
void AddControl(Control& chain, Control next);

Result<> bind4(int fd, int index);
Result<> bind6(int fd, int index);
Control bindControl(int ifaceIndex, std::optional<net::AddrPort> remote);

Result<> bindIfaceToDialer(const std::string& ifaceName, DialSettings& d, std::string_view network,
                           const net::IP& dst);
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc,
                                            std::string_view network, std::string address,
                                            const net::AddrPort& remote);
Result<> fallbackBindIfaceToDialer(const std::string& ifaceName, DialSettings& d, std::string_view network,
                                   const net::IP& dst);
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc,
                                                    std::string_view network, std::string address,
                                                    const net::AddrPort& remote);
Result<net::AddrPort> LookupLocalAddrFromIfaceName(const std::string& ifaceName, std::string_view network,
                                                   const std::optional<net::IP>& dst, uint16_t port);
void addrReuseToListenConfig(ListenConfig& lc);

// Sets SO_MARK; lacking the privilege only prints the one-time notice.
Result<> bindMark(int fd, int32_t mark);
void printMarkWarn();

// The preparation step of the TUN inbound's ICMP sockets.
Control ICMPControl(const net::IP& dst);

bool IsGlobalUnicast(const net::IP& ip);

}  // namespace nimbra::dialer
