/*
 * Builds host entries from configured texts and answers lookups from them, with the system hosts
 * file as a fallback for addresses. The current table sits in one atomic shared pointer: a reader
 * loads a snapshot and may keep it, while a setter swaps in another whole table. Two switches gate
 * the fallback, one fixed by the environment at first use and one that can change at run time.
 */
#include "component/resolver/hosts_table.h"

#include <stdlib.h>  // arc4random_uniform

#include <atomic>
#include <cstdlib>
#include <unordered_set>

#include "component/resolver/hosts/hosts.h"

namespace nimbra::resolver {

Result<net::IP> HostValue::RandIP() const {
  // The empty test guards the draw below, which would otherwise index into an empty vector.
  if (IsDomain || IPs.empty()) return Fail(ErrHostValueType);
  return IPs[arc4random_uniform(static_cast<uint32_t>(IPs.size()))];
}

HostValue NewHostValueByIPs(std::vector<net::IP> ips) {
  for (auto& ip : ips) ip = net::Unmap(ip);
  return HostValue{false, std::move(ips), {}};
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // Outer dots are gone by now, so ".example.test." passes as "example.test", while "localhost",
  // with no inner dot, is refused.
  if (domain.find('.') == std::string_view::npos) return Fail(trie::ErrInvalidDomain);
  return HostValue{true, {}, std::string(domain)};
}

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return Fail(ErrHostValueEmpty);
  if (values.size() == 1) {
    if (auto ip = net::ParseIP(values[0])) return NewHostValueByIPs({*ip});
    return NewHostValueByDomain(values[0]);
  }
  std::vector<net::IP> ips;
  ips.reserve(values.size());
  for (const auto& v : values) {
    // A name is accepted only as the single value: in a longer list, one text that is no address
    // fails the whole entry.
    NIMBRA_TRY(net::IP ip, net::ParseIP(v));
    ips.push_back(ip);
  }
  return NewHostValueByIPs(std::move(ips));
}

std::pair<std::optional<HostValue>, bool> Hosts::Search(std::string_view domain, bool is_domain) const {
  if (const auto* node = trie_->Search(domain)) {
    const HostValue* v = &node->Data();
    // A name entry may lead back to itself (directly, through other names or
    // through a wildcard that matches its own target): stop at the first
    // name seen twice.
    std::unordered_set<std::string_view> seen{domain};
    // The views in seen point into the caller's text and the trie's own entries, so both must stay
    // unchanged until the loop ends.
    while (!(is_domain && v->IsDomain)) {
      if (!v->IsDomain || !seen.insert(v->Domain).second) break;
      const auto* next = trie_->Search(v->Domain);
      if (!next) break;
      v = &next->Data();
    }
    return {*v, v->IsDomain == is_domain};
  }
  if (!is_domain && !SystemHostsDisabled() && SystemHostsWanted()) {
    auto [addrs, canonical] = hosts::LookupStaticHost(domain);
    // An absent name gives an empty list, which NewHostValue refuses, so the search falls through
    // to not found.
    if (auto v = NewHostValue(addrs)) return {std::move(*v), true};
  }
  return {std::nullopt, false};
}

namespace {
std::atomic<std::shared_ptr<const Hosts>>& Table() {
  static std::atomic<std::shared_ptr<const Hosts>> t{std::make_shared<const Hosts>()};
  return t;
}
std::atomic<bool> g_system_hosts_wanted{false};

// An unset variable and any other spelling, such as "yes", count as false.
bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}
}  // namespace

std::shared_ptr<const Hosts> HostsTable() { return Table().load(); }
void SetHostsTable(std::shared_ptr<const Hosts> table) {
  Table().store(table ? std::move(table) : std::make_shared<const Hosts>());
}

bool SystemHostsDisabled() {
  static const bool disabled = EnvBool("DISABLE_SYSTEM_HOSTS");
  return disabled;
}
bool SystemHostsWanted() { return g_system_hosts_wanted.load(std::memory_order_relaxed); }
void SetSystemHostsWanted(bool on) { g_system_hosts_wanted.store(on, std::memory_order_relaxed); }

}  // namespace nimbra::resolver
