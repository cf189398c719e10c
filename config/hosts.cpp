/*
 * Builds the hosts table from a profile. ParseHosts turns each value into a list of texts, expands
 * "lan" through InterfaceAddrs, has NewHostValue sort the texts into an alias or addresses, and
 * follows an alias through the entries already in the trie before inserting it. A bad value or a
 * detected loop fails the whole table, while a bad key is passed over. The interface address
 * source is shared state behind a mutex and falls back to getifaddrs.
 */
#include "config/hosts.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "common/utils/slice.h"
#include "log/log.h"

namespace nimbra::config {

namespace {

std::mutex g_ifaddrs_mu;
InterfaceAddrsFunc g_ifaddrs;

Result<std::vector<net::IP>> SystemInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "getifaddrs"));
  std::vector<net::IP> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, and reading its family would then
    // follow a null pointer.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The socket address is in network byte order, while address_v4 takes its integer in host
      // order.
      out.emplace_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), b.begin());
      out.emplace_back(boost::asio::ip::address_v6(b));
    }
  }
  // The addresses were copied out above, so nothing in the result points into the list.
  freeifaddrs(list);
  return out;
}

bool IsLinkLocalUnicast(const net::IP& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return ip.to_v6().is_link_local();
}

// The value as the profile wrote it, for messages.
std::string ValueText(const Node& n) {
  if (n.IsSequence()) {
    std::string s = "[";
    bool first = true;
    for (const auto& item : n.AsSequence()) {
      if (!first) s += ' ';
      s += item.IsScalar() ? item.Text() : std::string(item.KindName());
      first = false;
    }
    return s + "]";
  }
  return n.IsScalar() ? n.Text() : std::string(n.KindName());
}

}  // namespace

Result<std::vector<net::IP>> InterfaceAddrs() {
  InterfaceAddrsFunc fn;
  {
    // The function is copied under the lock and called after it is released, so a slow source
    // holds up no one and a source may itself call SetInterfaceAddrsSource without deadlock.
    std::lock_guard lock(g_ifaddrs_mu);
    fn = g_ifaddrs;
  }
  return fn ? fn() : SystemInterfaceAddrs();
}

void SetInterfaceAddrsSource(InterfaceAddrsFunc fn) {
  std::lock_guard lock(g_ifaddrs_mu);
  g_ifaddrs = std::move(fn);
}

Result<HostValue> NewHostValue(const std::vector<std::string>& texts) {
  if (texts.empty()) return Failf("value is empty");
  HostValue v;
  if (texts.size() == 1 && !net::ParseIP(texts[0])) {
    if (!trie::ValidAndSplitDomain(texts[0]).second) return Failf("invalid domain type");
    v.is_domain = true;
    v.domain = texts[0];
    return v;
  }
  for (const auto& t : texts) {
    auto ip = net::ParseIP(t);
    if (!ip) return Failf("{} is not a ip address", t);
    v.ips.push_back(net::Unmap(*ip));
  }
  return v;
}

Result<std::shared_ptr<Hosts>> ParseHosts(const RawConfig& raw) {
  auto hosts = std::make_shared<Hosts>();
  auto& tree = hosts->trie;
  if (auto r = tree.Insert("localhost", HostValue{false, {boost::asio::ip::address_v4::loopback()}, {}}); !r) {
    log::Errorln("insert localhost to host error: %s", r.error().Message());
  }
  for (const auto& [domain, value] : raw.hosts) {
    NIMBRA_TRY(auto texts, utils::ToStringSlice(yaml::ToJson(value)));
    if (texts.size() == 1 && texts[0] == "lan") {
      auto addrs = InterfaceAddrs();
      if (!addrs) {
        log::Errorln("insert lan to host error: %s", addrs.error().Message());
      } else {
        // The word "lan" is replaced by the addresses found. If all of them are loopback or
        // link-local the list ends up empty, and NewHostValue then refuses the entry.
        texts.clear();
        for (const auto& ip : *addrs) {
          if (ip.is_loopback() || IsLinkLocalUnicast(ip)) continue;
          texts.push_back(ip.to_string());
        }
      }
    }
    auto hv = NewHostValue(texts);
    // Quotes the value from the profile rather than the texts, which may have been expanded by
    // now.
    if (!hv) return Failf("{} is not a valid value", ValueText(value));
    if (hv->is_domain) {
      // Every node is visited at most once: with wildcard keys a chain can
      // loop without ever naming the key itself.
      std::set<const trie::Node<HostValue>*> seen;
      // The new entry is not in the trie yet, so the walk looks for its key among the alias
      // targets. With a.example already mapped to b.example, adding b.example as an alias of
      // a.example finds that node, whose target is the new key, and is refused.
      for (auto* node = tree.Search(hv->domain); node && node->Data().is_domain;
           node = tree.Search(node->Data().domain)) {
        if (node->Data().domain == domain || !seen.insert(node).second) {
          return Failf("{}, there is a cycle in domain name mapping", domain);
        }
      }
    }
    (void)tree.Insert(domain, std::move(*hv));  // an invalid key is skipped
  }
  tree.Optimize();
  return hosts;
}

}  // namespace nimbra::config
