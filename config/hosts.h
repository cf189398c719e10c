// The hosts table: domain patterns mapped to addresses or to an alias.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"
#include "component/trie/domain_trie.h"
#include "config/raw.h"

namespace nimbra::config {

// Either a list of addresses or one domain the name is an alias of.
struct HostValue {
  bool is_domain = false;
  std::vector<net::IP> ips;
  std::string domain;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// Empty: "value is empty"; one non-IP text: an alias (a valid domain); else
// every text must be an address (IPv4-mapped ones become IPv4).
Result<HostValue> NewHostValue(const std::vector<std::string>& texts);

struct Hosts {
  trie::DomainTrie<HostValue> trie;
};

// "localhost" first, then the profile's entries; "lan" expands to the
// host's own non-loopback, non-link-local addresses. An alias chain that
// leads back to the key, or round in any other loop, is refused.
Result<std::shared_ptr<Hosts>> ParseHosts(const RawConfig& raw);

// The host's interface addresses (getifaddrs). Replaceable for tests.
using InterfaceAddrsFunc = std::function<Result<std::vector<net::IP>>()>;
Result<std::vector<net::IP>> InterfaceAddrs();
void SetInterfaceAddrsSource(InterfaceAddrsFunc fn);  // empty: the system's

}  // namespace nimbra::config
