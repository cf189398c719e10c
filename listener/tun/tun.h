// The TUN inbound: a TUN device with an IP stack behind it (component/tun)
// whose connections, datagrams and pings come to the handler here, which
// answers hijacked DNS itself and hands everything else to the tunnel with
// inbound type "Tun". With auto-detect-interface it also installs the
// dialer's interface finder, so the engine's own sockets leave through the
// real default interface instead of looping into the device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/metadata.h"
#include "common/errors/error.h"
#include "common/net/addr.h"
#include "constant/tunnel.h"
#include "listener/config/tun.h"

namespace nimbra::listener::tun {

inline const ErrorKind ErrTwoAutoDetect{"not allowed two tun listener using auto-detect-interface"};

inline constexpr std::string_view kDefaultDevice = "Vantor";

// The DNS hijack targets: the entries (an optional "scheme://" dropped, the
// first "any" read as 0.0.0.0), then the address after each inet4 and inet6
// address on port 53; those successors' texts go to *dns_server_ip.
Result<std::vector<net::AddrPort>> ParseDnsHijack(const config::Tun& t, std::vector<std::string>* dns_server_ip);

// True for a destination equal to a target, and for any destination on the
// target's port when the target's address is unspecified (0.0.0.0, ::). A
// target written without a port stands for port 53.
bool ShouldHijackDns(const std::vector<net::AddrPort>& targets, const net::AddrPort& dst);

// "a:b" ranges as the device options read them (errors as the profile shows).
Result<std::pair<uint32_t, uint32_t>> ParseRange(std::string_view text, uint32_t max);
// A hardware address of 6, 8 or 20 octets.
Result<> ParseMAC(std::string_view text);

class Listener {
 public:
  // Builds and starts the inbound; on failure everything made is closed.
  static Result<std::shared_ptr<Listener>> New(config::Tun options, constant::Tunnel& tunnel,
                                               inbound::Additions additions = {});
  ~Listener();
  Result<> Close();
  // Puts the process-wide settings back after an apply that kept the TUN.
  void OnReload();
  const std::string& Address() const { return addr_str_; }
  const config::Tun& Options() const { return options_; }

  struct Parts;

 private:
  Listener() = default;
  config::Tun options_;
  std::string addr_str_;
  std::unique_ptr<Parts> parts_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace nimbra::listener::tun
