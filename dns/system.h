// The client that asks the operating system's nameservers (read from
// resolv.conf, at most every 5 minutes), and the process-wide system
// resolver built on it.
#pragma once

#include <string>
#include <vector>

#include "dns/client.h"

namespace nimbra::dns {

// `defaultNS` answer while the system lists no usable server.
ClientPtr NewSystemClient(std::vector<ClientPtr> defaultNS = {});

// The nameserver addresses the system lists, in first-appearance order.
// A systemd-resolved stub (127.0.0.53) is looked through to the servers it
// forwards to.
Result<std::vector<std::string>> ReadSystemDnsConfig();

// Where the system's resolver configuration is read ("/etc/resolv.conf").
void SetResolvConfPath(std::string path);
std::string ResolvConfPath();

// The fallback servers ("ip:port") of the process-wide system resolver;
// replaced before InstallSystemResolver takes effect.
std::vector<std::string> SystemFallbackServers();
void SetSystemFallbackServers(std::vector<std::string> servers);

// Builds the process-wide system resolver (a resolver whose only upstream is
// a system client with the fallback servers) and installs it in the facade.
// Called once at program start; later calls do nothing.
void InstallSystemResolver();

}  // namespace nimbra::dns
