// What the tunnel asks of its neighbours: the hosts table, the fake-IP side,
// name resolution, the owner-process lookup, the system dialer and the sniffer
// dispatcher. Each slot may be empty; an empty slot behaves like the missing
// service (no enhancer: nothing is a fake IP and no host is found; no hosts
// table: nothing found; no resolver, process lookup or dialer: the operation
// fails with an error that says so).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/task/context.h"
#include "component/resolver/resolver.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace nimbra::tunnel {

inline const ErrorKind ErrServiceMissing{"service not installed"};

// One entry of the hosts table: addresses, or another name (an alias).
struct HostValue {
  bool IsDomain = false;
  std::vector<net::IP> IPs;
  std::string Domain;
};

// A hosts search: the entry it ended on (may be set while found is false, for
// an alias chain that ends without addresses) and whether it was found.
struct HostsAnswer {
  std::optional<HostValue> entry;
  bool found = false;
};

// One of the entry's addresses at random; an error for a domain entry.
Result<net::IP> RandIP(const HostValue& v);

struct ProcessInfo {
  uint32_t uid = 0;
  std::string path;
};

// Options of a direct socket opened for the DNS dialer.
struct DirectDialOptions {
  std::string interface_name;      // empty: the default interface binding
  resolver::ResolverPtr resolver;  // null: the dialer's own choice
};

struct Services {
  // Hosts table search: (name, domain wanted).
  std::function<HostsAnswer(std::string_view, bool)> hosts_search;
  // The fake-IP and mapping side of DNS; all empty when no enhancer is installed.
  std::function<bool()> mapping_enabled;
  std::function<bool(const net::IP&)> is_fake_ip;
  std::function<std::optional<std::string>(const net::IP&)> find_host_by_ip;
  // One address for a host (hosts table first) through the given resolver;
  // a null resolver means the process-wide default one.
  std::function<Task<Result<net::IP>>(task::Context, std::string, resolver::ResolverPtr)> resolve_ip;
  // The process owning a local socket: (network text, source IP, source port).
  std::function<Task<Result<ProcessInfo>>(std::string, net::IP, uint16_t)> find_process;
  // Direct sockets of the system dialer: a stream (or connected datagram
  // socket) to "host:port", and an unconnected UDP socket for a peer.
  std::function<Task<Result<net::ConnPtr>>(task::Context, std::string, std::string, DirectDialOptions)> dial;
  std::function<Task<Result<net::PacketConnPtr>>(task::Context, std::string, net::AddrPort, DirectDialOptions)>
      listen_packet;
};

// The slots the neighbours built so far fill: the owner-process lookup.
Services DefaultServices();

}  // namespace nimbra::tunnel
