// The nameserver grammar of the profile ("tls://1.1.1.1#proxy&h3=false",
// "dhcp://eth0", "rcode://refused", ...): the DNS section and the outbounds
// that carry DNS server lists of their own parse their lists here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::dns {

// One upstream. The proxy adapter is bound by the DNS package when it builds
// its clients, so it is not part of the parsed record.
struct ParsedNameServer {
  std::string net;  // "" plain UDP, "tcp", "tls", "quic", "https", "dhcp", "system", "rcode", "tailscale"
  std::string addr;
  std::string proxy_name;  // "RULES": reached according to the rules
  std::map<std::string, std::string> params;
  bool prefer_h3 = false;
  friend bool operator==(const ParsedNameServer&, const ParsedNameServer&) = default;
};

// "system" → "system://"; an IP → "udp://ip" (IPv6 bracketed); no "://" → "udp://" in front.
std::string ParsePureDNSServer(std::string_view server);
// "host" → "host:port"; a host that already has a port keeps it.
Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view default_port);
// Go-style host/port split ("address x: missing port in address", ...).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

Result<std::vector<ParsedNameServer>> ParseNameServer(const std::vector<std::string>& servers, bool respect_rules,
                                                bool prefer_h3);
// The list parser the outbounds with DNS server lists of their own use
// (both flags off).
Result<std::vector<ParsedNameServer>> ParseNameServerList(const std::vector<std::string>& servers);

}  // namespace nimbra::dns
