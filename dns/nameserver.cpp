/*
 * Turns the nameserver strings of a profile into ParsedNameServer records. ParseNameServer passes
 * each entry through ParsePureDNSServer, which brings bare names and addresses into URL form, then
 * parses the URL and lets the scheme decide how the address is built. HostWithDefaultPort and
 * SplitHostPort complete and check host and port where a scheme has a default port. The first bad
 * entry ends the whole list with an error that names its index, and equal records are kept once,
 * in input order.
 */
#include "dns/nameserver.h"

#include <algorithm>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/net/addr.h"
#include "component/trie/split.h"

namespace nimbra::dns {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = trie::AsciiLower(c);
  return out;
}

// SplitHostPort strips the brackets of an IPv6 host; a colon in the host is the sign that they
// must go back on.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// NewRCodeClient ends the process on a name it does not know, so each name accepted here must also
// stand in the table of dns/rcode.cpp.
constexpr std::string_view kRCodes[] = {"success", "format_error", "server_failure", "name_error", "not_implemented",
                                        "refused"};

// Split of a URL fragment into the proxy name and parameters.
void ReadFragment(std::string_view fragment, std::string& proxy, std::map<std::string, std::string>& params) {
  size_t pos = 0;
  // For proxyA&h3=false the first pass takes proxyA, which has no '=' and becomes the proxy name,
  // and the second stores h3 as false. Of several parts without '=' the last one stays.
  while (pos <= fragment.size()) {
    size_t amp = fragment.find('&', pos);
    std::string_view part =
        fragment.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      proxy = std::string(part);
    } else {
      params[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
}

}  // namespace

std::string ParsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = net::ParseIP(server)) {
    // Without brackets the colons of the address would read as a port separator in the URL.
    if (ip->is_v6()) return fmt::format("udp://[{}]", server);
    return fmt::format("udp://{}", server);
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return fmt::format("udp://{}", server);
}

// Traced for [::1]:53: ']' is at 4 and the last colon at 5, so they are adjacent, the host is ::1
// and the port 53. The port text is passed on unchecked and may be empty.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) { return Failf("address {}: {}", hp, why); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return err(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err(kMissingPort);
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return err(kTooManyColons);
      return err(kMissingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // a:b:c is cut at its last colon and leaves a:b, whose colon gives the error; an IPv6 address
    // without brackets fails the same way.
    if (host.find(':') != std::string_view::npos) return err(kTooManyColons);
  }
  if (hp.find('[', j) != std::string_view::npos) return err("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return err("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(hp.substr(i + 1))};
}

Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view default_port) {
  auto split = SplitHostPort(host);
  if (!split) {
    // The wording of the error tells a host without a port from a malformed one, so changing
    // kMissingPort would break this branch.
    if (split.error().Message().find("missing port in address") == std::string::npos) return Fail(split.error());
    std::string with_port = fmt::format("{}:{}", host, default_port);
    // The completed text is checked again: [::1]x:53 still fails, because x stands between the
    // bracket and the colon.
    split = SplitHostPort(with_port);
    if (!split) return Fail(split.error());
  }
  return JoinHostPort(split->first, split->second);
}

Result<std::vector<ParsedNameServer>> ParseNameServer(const std::vector<std::string>& servers, bool respect_rules,
                                                bool prefer_h3) {
  std::vector<ParsedNameServer> out;
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    const std::string text = ParsePureDNSServer(servers[idx]);
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return Failf("DNS NameServer[{}] format error: {}", idx, parsed.error().message());
    // The view points into text, which has to live as long as u is used.
    const boost::urls::url_view u = *parsed;

    ParsedNameServer ns;
    if (u.has_fragment()) ReadFragment(u.fragment(), ns.proxy_name, ns.params);

    const std::string scheme = Lower(u.scheme());
    const std::string hostport(u.encoded_host_and_port());
    auto with_port = [&](std::string_view port) -> Result<std::string> {
      auto r = HostWithDefaultPort(hostport, port);
      if (!r) return Failf("DNS NameServer[{}] format error: {}", idx, r.error().Message());
      return r;
    };
    if (scheme == "udp" || scheme == "tcp" || scheme == "tls" || scheme == "quic") {
      NIMBRA_TRY(ns.addr, with_port(scheme == "udp" || scheme == "tcp" ? "53" : "853"));
      ns.net = scheme == "udp" ? "" : scheme;
    } else if (scheme == "https" || scheme == "http") {
      NIMBRA_TRY(std::string hp, with_port(scheme == "https" ? "443" : "80"));
      // User info and path are carried over, the query part is not. The scheme stays in addr
      // because net is https for both schemes.
      std::string addr = scheme + "://";
      if (u.has_userinfo()) addr += std::string(u.encoded_userinfo()) + "@";
      addr += hp;
      addr += std::string(u.encoded_path());
      ns.addr = std::move(addr);
      ns.net = "https";
    } else if (scheme == "dhcp") {
      std::string_view rest = std::string_view(text).substr(std::min<size_t>(7, text.size()));
      if (rest == "system") {
        ns.net = "system";
      } else {
        ns.net = "dhcp";
        ns.addr = std::string(rest);
      }
    } else if (scheme == "system") {
      ns.net = "system";
    } else if (scheme == "rcode") {
      std::string host(u.encoded_host());
      if (std::find(std::begin(kRCodes), std::end(kRCodes), host) == std::end(kRCodes)) {
        return Failf("DNS NameServer[{}] format error: unsupported RCode type: {}", idx, host);
      }
      ns.net = "rcode";
      ns.addr = std::move(host);
    } else if (scheme == "tailscale" || scheme == "ts") {
      std::string host(u.encoded_host());
      if (host.empty()) return Failf("DNS NameServer[{}] format error: missing Tailscale proxy name", idx);
      ns.net = "tailscale";
      ns.addr = std::move(host);
    } else {
      return Failf("DNS NameServer[{}] unsupport scheme: {}", idx, scheme);
    }
    if (respect_rules && ns.proxy_name.empty()) ns.proxy_name = "RULES";
    ns.prefer_h3 = prefer_h3;
    if (std::find(out.begin(), out.end(), ns) == out.end()) out.push_back(std::move(ns));
  }
  return out;
}

Result<std::vector<ParsedNameServer>> ParseNameServerList(const std::vector<std::string>& servers) {
  return ParseNameServer(servers, false, false);
}

}  // namespace nimbra::dns
