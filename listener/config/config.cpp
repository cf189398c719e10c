/*
 * Reads a fixed-target tunnel entry from its text or mapping form and writes it back as a mapping.
 * FromNode hands a non-null scalar to ParseTunnel and decodes other nodes into TunnelMapping,
 * whose fields then move into a Tunnel. Both ways accept the same two network names.
 */
#include "listener/config/config.h"

#include <cctype>

#include <fmt/format.h>

#include "common/net/addr.h"

namespace nimbra::listener::config {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Keeps empty fields: "a,,b" gives three and "" gives one. The views point into the given text,
// which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

Result<Tunnel> ParseTunnel(std::string_view text) {
  auto parts = Split(text, ',');
  for (auto& p : parts) p = Trim(p);
  if (parts.size() != 3 && parts.size() != 4) return Failf("invalid tunnel config {}", text);
  Tunnel t;
  // Spaces were trimmed around the comma parts only, so "tcp/udp" passes while "tcp / udp" fails
  // on "tcp ".
  for (auto n : Split(parts[0], '/')) {
    if (n != "tcp" && n != "udp") return Failf("invalid tunnel network {}", n);
    t.Network.emplace_back(n);
  }
  // Parts 1 and 2 are the address and the target; a proxy in part 3 is taken as it stands.
  for (size_t i = 1; i <= 2; i++) {
    if (!net::SplitHostPort(parts[i])) return Failf("invalid tunnel target or address {}", parts[i]);
  }
  t.Address = parts[1];
  t.Target = parts[2];
  if (parts.size() == 4) t.Proxy = parts[3];
  return t;
}

namespace {

// The mapping form, read field by field (Tunnel itself reads whole nodes).
struct TunnelMapping {
  static void Describe(structure::Fields<TunnelMapping>& f) {
    f.Name("config.Tunnel");
    f("Network", &TunnelMapping::network, R"(yaml:"network")");
    f("Address", &TunnelMapping::address, R"(yaml:"address")");
    f("Target", &TunnelMapping::target, R"(yaml:"target")");
    f("Proxy", &TunnelMapping::proxy, R"(yaml:"proxy")");
  }
  std::vector<std::string> network;
  std::string address, target, proxy;
};

}  // namespace

Result<Tunnel> Tunnel::FromNode(const structure::Node& n) {
  if (n.IsScalar() && !n.IsNull()) return ParseTunnel(n.Text());
  static const structure::Decoder decoder({.tag_name = "yaml", .yaml_document = true});
  TunnelMapping m;
  NIMBRA_TRY_VOID(decoder.Decode(n, &m));
  // As in the text form: a network without a server would otherwise be
  // started as a UDP tunnel.
  for (const auto& nw : m.network) {
    if (nw != "tcp" && nw != "udp") return Failf("invalid tunnel network {}", nw);
  }
  // Filled by position: three of the four are strings, so a swapped order would still compile.
  return Tunnel{std::move(m.network), std::move(m.address), std::move(m.target), std::move(m.proxy)};
}

structure::Node Tunnel::ToNode() const {
  return structure::Encode(TunnelMapping{Network, Address, Target, Proxy}, "yaml");
}

}  // namespace nimbra::listener::config
