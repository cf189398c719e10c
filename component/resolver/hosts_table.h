// The hosts table: fixed answers looked up before any DNS server is asked.
// A name maps to addresses or to another name; wildcard patterns are those
// of the domain trie. The system hosts file is the last resort of address
// lookups when the switches allow it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"
#include "component/trie/domain_trie.h"

namespace nimbra::resolver {

inline const ErrorKind ErrHostValueEmpty{"value is empty"};
inline const ErrorKind ErrHostValueType{"value type is error"};

struct HostValue {
  bool IsDomain = false;
  std::vector<net::IP> IPs;  // unmapped, never empty for an address entry
  std::string Domain;        // without leading or trailing dots

  // One of the addresses, uniformly at random.
  Result<net::IP> RandIP() const;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};

Result<HostValue> NewHostValue(const std::vector<std::string>& values);
Result<HostValue> NewHostValueByDomain(std::string_view domain);
HostValue NewHostValueByIPs(std::vector<net::IP> ips);

class Hosts {
 public:
  Hosts() : trie_(std::make_shared<trie::DomainTrie<HostValue>>()) {}
  explicit Hosts(std::shared_ptr<const trie::DomainTrie<HostValue>> t) : trie_(std::move(t)) {}

  // is_domain false asks for addresses: name entries are followed until an
  // address entry (found) or a name without an entry or already visited on
  // the way (that name entry, not found). is_domain true asks for a name:
  // the first name entry is found; an address entry comes back not found.
  std::pair<std::optional<HostValue>, bool> Search(std::string_view domain, bool is_domain) const;

  const trie::DomainTrie<HostValue>& Trie() const { return *trie_; }

 private:
  std::shared_ptr<const trie::DomainTrie<HostValue>> trie_;
};

// The process-wide table, replaced whole by the apply step (never null).
std::shared_ptr<const Hosts> HostsTable();
void SetHostsTable(std::shared_ptr<const Hosts> table);

// DISABLE_SYSTEM_HOSTS, read once.
bool SystemHostsDisabled();
// use-system-hosts of the DNS section (off at start).
bool SystemHostsWanted();
void SetSystemHostsWanted(bool on);

}  // namespace nimbra::resolver
