/*
 * Answers DNS queries through the nameservers listed in the system's resolv.conf. Exchanges and
 * address requests both go through GetDnsClients, which rereads the file once the last refresh
 * that found a usable server is over 300 seconds old, updates a table of per-server UDP clients
 * and returns those currently listed. The default clients step in when that list is empty. The
 * config path and fallback servers are process-wide settings behind their own mutex, apart from
 * each client's table. InstallSystemResolver copies the fallback list a single time, so
 * replacements must be set before it runs.
 */
#include "dns/system.h"

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/net/addr.h"
#include "component/resolver/resolver.h"
#include "dns/resolver.h"
#include "dns/upstream.h"
#include "log/log.h"

namespace nimbra::dns {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRefreshInterval = std::chrono::seconds(300);
// Refreshes in a row without a server before it is forgotten.
constexpr uint32_t kForgetAfter = 12;
constexpr std::string_view kResolvedStub = "127.0.0.53";
constexpr std::string_view kResolvedUpstreams = "/run/systemd/resolve/resolv.conf";

// mu guards both values. The accessors below return copies, so callers hold no reference into them
// once the lock is released.
struct Settings {
  std::mutex mu;
  std::string resolvConf = "/etc/resolv.conf";
  std::vector<std::string> fallback = {"1.1.1.1:53", "8.8.8.8:53"};
};

// The object is never deleted, so the settings stay valid for code that still runs during static
// destruction.
Settings& TheSettings() {
  static Settings* s = new Settings();
  return *s;
}

// The "nameserver" lines of a resolv.conf, unparsable addresses skipped.
Result<std::vector<std::string>> ReadNameservers(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(Error::FromErrno(errno, "read system dns config " + path));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (auto c = line.find_first_of("#;"); c != std::string::npos) line.resize(c);
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    // A link-local server carries its zone ("fe80::1%eth0").
    const std::string bare = value.substr(0, value.find('%'));
    auto ip = net::ParseIP(bare);
    if (!ip) continue;
    // fec0::/10-style site-local placeholders are never real servers.
    if (ip->is_v6() && ip->to_v6().to_bytes()[0] == 0xfe && ip->to_v6().to_bytes()[1] == 0xc0) continue;
    // The address is kept as written, zone included; the form without the zone served only for the
    // checks above.
    out.push_back(value);
  }
  return out;
}

void AppendUnique(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

class SystemClient final : public Client {
 public:
  explicit SystemClient(std::vector<ClientPtr> defaultNS) : default_ns_(std::move(defaultNS)) {}

  std::string Address() const override {
    auto [clients, err] = GetDnsClients();
    std::string tag;
    if (clients.empty() && !default_ns_.empty()) {
      clients = default_ns_;
      tag = "[defaultNS]";
    }
    std::string list;
    for (const auto& c : clients) {
      if (!list.empty()) list += ",";
      list += c->Address();
    }
    return "system" + tag + "(" + list + ")";
  }

  void ResetConnection() override {}

  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override {
    auto [clients, err] = GetDnsClients();
    // The defaults can answer even when the config could not be read, so the read error is dropped
    // once they take over.
    if (clients.empty() && !default_ns_.empty()) {
      clients = default_ns_;
      err.reset();
    }
    if (err) co_return std::unexpected(*err);
    auto r = co_await batchExchange(ctx, clients, m);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(r->Msg);
  }

 private:
  // disableTimes is 0 while the server is listed and otherwise counts the refreshes that missed
  // it. A missed entry is not asked but keeps its client, which is used again if the server
  // returns before the entry is erased.
  struct Entry {
    uint32_t disableTimes = 0;
    ClientPtr client;
  };

  std::pair<std::vector<ClientPtr>, std::optional<Error>> GetDnsClients() const {
    // Held across the file read, so refreshes of one client run one at a time. The result carries
    // its own client pointers, which lets the exchange run after the lock is released.
    std::lock_guard lock(mu_);
    std::optional<Error> err;
    const auto now = Clock::now();
    if (!last_flush_ || now - *last_flush_ > kRefreshInterval) {
      auto servers = ReadSystemDnsConfig();
      if (!servers) {
        err = servers.error();
      } else {
        log::Debugln("[DNS] system dns update to %s", "[" + Join(*servers, " ") + "]");
        for (const auto& s : *servers) {
          // An excluded server gets no entry, so it does not count as in use below and cannot by
          // itself stop the next call from reading again.
          if (resolver::IsSystemDnsBlacklisted(std::span<const std::string>(&s, 1)) || clients_.contains(s)) continue;
          clients_[s] = Entry{0, NewPlainClient(net::JoinHostPort(s, "53"), "udp")};
        }
        size_t inUse = 0;
        for (auto it = clients_.begin(); it != clients_.end();) {
          if (std::find(servers->begin(), servers->end(), it->first) != servers->end()) {
            it->second.disableTimes = 0;
            inUse++;
          } else if (it->second.disableTimes > kForgetAfter) {
            it = clients_.erase(it);
            continue;
          } else {
            it->second.disableTimes++;
          }
          ++it;
        }
        // With no usable server the system is read again on the next call.
        if (inUse > 0) last_flush_ = now;
      }
    }
    std::vector<ClientPtr> out;
    for (const auto& [_, e] : clients_) {
      if (e.disableTimes == 0) out.push_back(e.client);
    }
    // Servers known from an earlier refresh outweigh a failed read: the error is reported only
    // when no client is left. A failed read also leaves last_flush_ alone, so the next call tries
    // again.
    if (!out.empty()) err.reset();
    return {std::move(out), std::move(err)};
  }

  static std::string Join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (const auto& s : v) {
      if (!out.empty()) out += sep;
      out += s;
    }
    return out;
  }

  // A refresh also runs for Address(): the table is the client's cache.
  mutable std::mutex mu_;
  mutable std::map<std::string, Entry> clients_;
  mutable std::optional<Clock::time_point> last_flush_;
  const std::vector<ClientPtr> default_ns_;
};

}  // namespace

ClientPtr NewSystemClient(std::vector<ClientPtr> defaultNS) {
  return std::make_shared<SystemClient>(std::move(defaultNS));
}

// A system client whose table is still fresh keeps using it and sees a new path only at its next
// refresh.
void SetResolvConfPath(std::string path) {
  auto& s = TheSettings();
  std::lock_guard lock(s.mu);
  s.resolvConf = std::move(path);
}

std::string ResolvConfPath() {
  auto& s = TheSettings();
  std::lock_guard lock(s.mu);
  return s.resolvConf;
}

std::vector<std::string> SystemFallbackServers() {
  auto& s = TheSettings();
  std::lock_guard lock(s.mu);
  return s.fallback;
}

void SetSystemFallbackServers(std::vector<std::string> servers) {
  auto& s = TheSettings();
  std::lock_guard lock(s.mu);
  s.fallback = std::move(servers);
}

Result<std::vector<std::string>> ReadSystemDnsConfig() {
  auto listed = ReadNameservers(ResolvConfPath());
  if (!listed) return listed;
  std::vector<std::string> out;
  for (const auto& s : *listed) {
    // The systemd-resolved stub forwards to the servers it keeps in a file
    // of its own; asking those directly keeps per-server answers apart.
    if (s == kResolvedStub) {
      if (auto upstream = ReadNameservers(std::string(kResolvedUpstreams)); upstream && !upstream->empty()) {
        for (const auto& u : *upstream) AppendUnique(out, u);
        continue;
      }
    }
    AppendUnique(out, s);
  }
  return out;
}

void InstallSystemResolver() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<ClientPtr> fallback;
    for (const auto& addr : SystemFallbackServers()) fallback.push_back(NewPlainClient(addr, "udp"));
    auto sys = NewSystemClient(std::move(fallback));

    // The defaults of an all-empty configuration, with the system client as
    // the only main upstream.
    auto base = NewResolver(Config{});
    Resolver::Options o;
    // Only main is replaced afterwards. The other options come from the default resolver, or stay
    // as a fresh Options has them when there is no Main to copy from.
    if (base && base->Main) o = base->Main->Opts();
    o.main = {sys};
    auto set = std::make_shared<Resolvers>();
    set->Main = std::make_shared<Resolver>(std::move(o));
    resolver::SetSystemDNSResolver(set);
  });
}

}  // namespace nimbra::dns
