#include "listener/config/config.h"

#include <cctype>

#include <fmt/format.h>

#include "common/net/addr.h"

namespace nimbra::config {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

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
  for (auto n : Split(parts[0], '/')) {
    if (n != "tcp" && n != "udp") return Failf("invalid tunnel network {}", n);
    t.Network.emplace_back(n);
  }
  for (size_t i = 1; i <= 2; i++) {
    if (!net::SplitHostPort(parts[i])) return Failf("invalid tunnel target or address {}", parts[i]);
  }
  t.Address = parts[1];
  t.Target = parts[2];
  if (parts.size() == 4) t.Proxy = parts[3];
  return t;
}

}  // namespace nimbra::config
