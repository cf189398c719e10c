/*
 * Turns the proxy parts of a raw profile into the proxy and provider tables of a Config.
 * BuildProxiesSection fills local tables first: built-ins, profile proxies, providers, then
 * groups, which ProxyGroupsDagSort has ordered so that a group finds its member groups already in
 * the table. A "default" provider and the GLOBAL selector come on top, ValidateDialerProxies
 * checks the finished table, and only then are Config and the process-wide name list replaced.
 * That list is swapped as an immutable snapshot under a lock, so other threads may read it during
 * a build.
 */
#include "config/proxies.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "adapter/outbound/direct.h"
#include "adapter/outboundgroup/groups.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "adapter/provider/provider.h"
#include "constant/tunnel.h"
#include "log/log.h"

namespace nimbra::config {

namespace {

std::shared_mutex g_names_mu;
// Starts as an empty list rather than null, so a reader that comes before the first build can
// dereference it. The mutex guards this pointer; the vector behind it is const.
std::shared_ptr<const std::vector<std::string>> g_names = std::make_shared<const std::vector<std::string>>();

// The group graph. Nodes are kept in the order they were first seen, which
// is the order a loop report lists them in.
struct Graph {
  struct Node {
    std::string name;
    // Counts listings, not distinct groups: a member named twice by one group adds two here, and
    // the peel takes two off again.
    int indegree = 0;
    // Stays 0 until LoopReport fills it, together with from, for the nodes the first peel left.
    int outdegree = 0;
    std::optional<size_t> group;  // index into the group list when it is a group
    std::vector<std::string> members;
    std::vector<size_t> from;
    bool removed = false;
  };
  std::vector<Node> nodes;
  std::unordered_map<std::string, size_t> index;

  // Finds the node of a name or appends one. Appending may move the nodes, so callers keep the
  // returned index across calls, not a reference; indices stay valid because nodes are marked
  // removed, never erased.
  size_t At(const std::string& name) {
    auto it = index.find(name);
    if (it != index.end()) return it->second;
    index.emplace(name, nodes.size());
    nodes.emplace_back();
    nodes.back().name = name;
    return nodes.size() - 1;
  }
};

// Peels the leftover graph from the other end: a node with no remaining members goes, then the
// groups which that leaves without members. For groups C:[A], A:[B], B:[A, D], D:[DIRECT] the
// caller has already removed C; here DIRECT goes, then D, the outdegree of B drops from 2 to 1,
// and A and B remain.
std::string LoopReport(Graph& g) {
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    auto& n = g.nodes[i];
    if (n.removed || !n.group) continue;
    for (const auto& m : n.members) {
      // at() cannot throw here, because the sort made a node for each member name.
      auto& target = g.nodes[g.index.at(m)];
      if (target.removed) continue;
      n.outdegree++;
      target.from.push_back(i);
    }
  }
  std::deque<size_t> queue;
  for (size_t i = 0; i < g.nodes.size(); ++i)
    if (!g.nodes[i].removed && g.nodes[i].outdegree == 0) queue.push_back(i);
  while (!queue.empty()) {
    size_t i = queue.front();
    queue.pop_front();
    for (size_t f : g.nodes[i].from)
      if (--g.nodes[f].outdegree == 0) queue.push_back(f);
    g.nodes[i].removed = true;
  }
  std::string list;
  for (const auto& n : g.nodes) {
    if (n.removed) continue;
    if (!list.empty()) list += ' ';
    list += n.name;
  }
  return "loop is detected in ProxyGroup, please check following ProxyGroups: [" + list + "]";
}

// Proxy adapters that stand for the built-in names.
void AddBuiltins(std::map<std::string, constant::ProxyPtr>& table) {
  const constant::ProxyAdapterPtr builtins[] = {outbound::NewDirect(),     outbound::NewReject(),
                                                 outbound::NewRejectDrop(), outbound::NewCompatible(),
                                                 outbound::NewPass(),       outbound::NewPassRule()};
  for (const auto& a : builtins) table[a->Name()] = adapter::NewProxy(a);
}

// Groups lose the members that were skipped; the group map is copied first,
// since an alias may share it with other entries.
void DropSkippedMembers(std::vector<OptionMap>& groups, const std::set<std::string>& skipped) {
  for (auto& g : groups) {
    const auto* members = g.node.Get("proxies");
    if (!members || !members->IsSequence()) continue;
    Node copy = g.node.Clone();
    // Find cannot come back empty on the copy, as the same key was just checked in the original.
    auto& seq = copy.MutableMapping().Find("proxies")->MutableSequence();
    std::erase_if(seq, [&](const Node& m) { return m.IsString() && skipped.contains(m.AsString()); });
    g.node = std::move(copy);
  }
}

}  // namespace

void SetProxyNameList(std::vector<std::string> names) {
  // Built before the lock is taken, so readers wait only for the pointer swap; those holding the
  // old list keep it alive.
  auto next = std::make_shared<const std::vector<std::string>>(std::move(names));
  std::unique_lock lk(g_names_mu);
  g_names = std::move(next);
}

std::shared_ptr<const std::vector<std::string>> GetProxyNameList() {
  std::shared_lock lk(g_names_mu);
  return g_names;
}

Result<> ProxyGroupsDagSort(std::vector<OptionMap>& groups) {
  Graph g;
  std::vector<std::string> group_names;
  for (size_t i = 0; i < groups.size(); ++i) {
    outboundgroup::GroupCommonOption o;
    o.Lazy = true;
    auto r = structure::GroupDecoder().Decode(groups[i].node, &o);
    if (!r) return Failf("ProxyGroup {}: {}", o.Name, r.error().Message());
    // The node may exist already because an earlier group listed this name as a member; only a
    // group index set before means a duplicate.
    size_t self = g.At(o.Name);
    if (g.nodes[self].group) return Failf("ProxyGroup {}: duplicate group name", o.Name);
    g.nodes[self].group = i;
    group_names.push_back(o.Name);
    g.nodes[self].members = o.Proxies;
    for (const auto& m : o.Proxies) g.nodes[g.At(m)].indegree++;
  }

  // Peel off every node nobody names; what is left sits on or between loops.
  std::deque<size_t> queue;
  for (size_t i = 0; i < g.nodes.size(); ++i)
    if (g.nodes[i].indegree == 0) queue.push_back(i);
  size_t taken = 0;
  while (!queue.empty()) {
    size_t i = queue.front();
    queue.pop_front();
    for (const auto& m : g.nodes[i].members) {
      size_t j = g.index.at(m);
      if (--g.nodes[j].indegree == 0) queue.push_back(j);
    }
    g.nodes[i].removed = true;
    ++taken;
  }
  // A node on a loop, or reached from one, does not get down to indegree 0 and so is not counted.
  // No group map has been moved yet, so a failing call leaves groups as they were.
  if (taken != g.nodes.size()) return Fail(Error::New(LoopReport(g)));

  // No loop: members first, otherwise profile order (a walk with an explicit
  // stack, so a long chain of groups cannot exhaust the call stack).
  std::vector<OptionMap> sorted;
  sorted.reserve(groups.size());
  std::vector<char> seen(g.nodes.size(), 0);
  std::vector<std::pair<size_t, size_t>> stack;  // node, next member to look at
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    // The name comes from group_names since an earlier walk may have moved this group's map out.
    size_t root = g.index.at(group_names[gi]);
    if (seen[root]) continue;
    seen[root] = 1;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [i, next] = stack.back();
      const auto& n = g.nodes[i];
      if (next < n.members.size()) {
        // next is advanced before the push, since emplace_back can reallocate the stack and leave
        // i and next dangling; continue then fetches them anew.
        size_t j = g.index.at(n.members[next++]);
        if (!seen[j]) {
          seen[j] = 1;
          stack.emplace_back(j, 0);
        }
        continue;
      }
      if (n.group) sorted.push_back(std::move(groups[*n.group]));
      stack.pop_back();
    }
  }
  groups = std::move(sorted);
  return Ok();
}

Result<> ValidateDialerProxies(const std::map<std::string, constant::ProxyPtr>& proxies) {
  std::map<std::string, std::string> edges;
  for (const auto& [name, px] : proxies) {
    auto dp = px->ProxyInfo().DialerProxy;
    if (dp.empty()) continue;
    if (!proxies.contains(dp)) return Failf("proxy [{}] dialer-proxy [{}] not found", name, dp);
    edges[name] = dp;
  }
  std::set<std::string> visited;
  for (const auto& [start, _] : edges) {
    std::set<std::string> path;
    std::string cur = start;
    for (;;) {
      // This test must come before the visited one: a name on the current path is also in visited,
      // so the other order would leave the loop unreported. With a dialling through b and b
      // through a, the third step finds a on the path.
      if (path.contains(cur)) return Failf("proxy [{}] has circular dialer-proxy dependency", start);
      if (visited.contains(cur)) break;
      visited.insert(cur);
      path.insert(cur);
      auto it = edges.find(cur);
      if (it == edges.end()) break;
      cur = it->second;
    }
  }
  return Ok();
}

Result<> BuildProxiesSection(RawConfig& raw, Config& cfg, const ProxiesOptions& opts) {
  std::map<std::string, constant::ProxyPtr> proxies;
  std::map<std::string, constant::provider::ProxyProviderPtr> providers;
  AddBuiltins(proxies);

  std::vector<std::string> names{"DIRECT", "REJECT"};
  std::vector<std::string> all_proxies;
  std::set<std::string> skipped;
  for (size_t i = 0; i < raw.proxies.size(); ++i) {
    auto p = adapter::ParseProxy(raw.proxies[i].node, std::vector<adapter::ParseOption>{adapter::WithTunnelForAPI(opts.tunnel)});
    if (!p && p.error().Is(adapter::ErrProxyTypeNotBuilt)) {
      // Until every kind is built, one such proxy costs itself, not the profile.
      const auto* n = raw.proxies[i].node.Get("name");
      std::string name = n && n->IsString() ? n->AsString() : std::string();
      log::Errorln("proxy %d %s skipped: %s", static_cast<int64_t>(i), name, p.error().Message());
      if (!name.empty()) skipped.insert(name);
      continue;
    }
    if (!p) return Fail(p.error().Wrap(fmt::format("proxy {}", i)));
    const std::string name = (*p)->Name();
    if (proxies.contains(name)) return Failf("proxy {} is the duplicate name", name);
    proxies[name] = *p;
    names.push_back(name);
    all_proxies.push_back(name);
  }

  bool has_global = false;
  for (size_t i = 0; i < raw.proxy_groups.size(); ++i) {
    const auto* n = raw.proxy_groups[i].node.Get("name");
    if (n == nullptr || !n->IsString()) return Failf("proxy group {}: missing name", i);
    names.push_back(n->AsString());
    if (n->AsString() == "GLOBAL") has_global = true;
  }

  // Has to run before sorting and parsing, or a group would fail on a member that was skipped.
  if (!skipped.empty()) DropSkippedMembers(raw.proxy_groups, skipped);
  NIMBRA_TRY_VOID(ProxyGroupsDagSort(raw.proxy_groups));

  std::vector<std::string> all_providers;
  for (const auto& [name, m] : raw.proxy_providers) {
    if (name == "default") return Failf("can not defined a provider called `{}`", name);
    auto pd = provider::ParseProxyProvider(name, m.node, opts.tunnel);
    if (!pd) return Fail(pd.error().Wrapf("parse proxy provider {} error", name));
    providers[name] = *pd;
    all_providers.push_back(name);
  }
  std::sort(all_proxies.begin(), all_proxies.end());
  std::sort(all_providers.begin(), all_providers.end());

  // A finished group joins proxies at once, so later ones can resolve it by name.
  for (size_t i = 0; i < raw.proxy_groups.size(); ++i) {
    auto g = outboundgroup::ParseProxyGroup(raw.proxy_groups[i].node, proxies, providers, all_proxies, all_providers);
    if (!g) return Fail(g.error().Wrapf("proxy group[{}]", i));
    const std::string name = (*g)->Name();
    if (proxies.contains(name)) return Failf("proxy group {}: the duplicate name", name);
    proxies[name] = adapter::NewProxy(*g);
  }

  std::vector<constant::ProxyPtr> listed;
  for (const auto& n : names) {
    const auto& px = proxies.at(n);
    if (px->Type() != constant::AdapterType::Pass && px->Type() != constant::AdapterType::PassRule) listed.push_back(px);
  }
  auto hc = provider::NewHealthCheck(listed, "", provider::kDefaultTimeoutMs, 0, true, {});
  NIMBRA_TRY(auto def, provider::NewCompatibleProvider("default", listed, hc));
  providers["default"] = def;

  if (!has_global) {
    outboundgroup::GroupCommonOption o;
    o.Name = "GLOBAL";
    NIMBRA_TRY(auto global, outboundgroup::NewSelector(o, proxies.at("COMPATIBLE"), {def}));
    proxies["GLOBAL"] = adapter::NewProxy(global);
  }

  NIMBRA_TRY_VOID(ValidateDialerProxies(proxies));
  // Past this point nothing returns an error, so a failed build leaves the list and both cfg
  // tables untouched, though raw.proxy_groups may already be changed.
  SetProxyNameList(std::move(names));
  cfg.proxies = std::move(proxies);
  cfg.providers = std::move(providers);
  return Ok();
}

// The closure owns its options and so keeps the tunnel alive as long as the builder exists.
SectionBuilder ProxiesSectionBuilder(ProxiesOptions opts) {
  return [opts = std::move(opts)](RawConfig& raw, Config& cfg) { return BuildProxiesSection(raw, cfg, opts); };
}

}  // namespace nimbra::config
