// Value types of the profile schema: IP prefixes and addresses as the profile
// writes them, the enumerations read by name, option maps, the ordered policy
// maps and the fixed-target tunnel entries, each with its text or node form
// for the decoder (common/structure).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"
#include "common/net/prefix.h"
#include "common/structure/structure.h"
#include "common/yaml/node.h"
#include "constant/codecs.h"
#include "constant/metadata.h"
#include "log/log.h"

namespace nimbra::config {

using yaml::Node;

// The profile writes its prefixes and addresses in the forms of common/net.
using net::IPAddress;
using net::Prefix;

// The routing mode of the tunnel: global 0, rule 1, direct 2.
enum class TunnelMode : int32_t { Global = 0, Rule = 1, Direct = 2 };
std::string_view ToString(TunnelMode m);  // "global", "rule", "direct", else "unknown"
Result<TunnelMode> ParseTunnelMode(std::string_view s);  // any case; "invalid mode"

// How connections are traced to their owning process: strict 0, always 1, off 2.
enum class FindProcessMode : int32_t { Strict = 0, Always = 1, Off = 2 };
std::string_view ToString(FindProcessMode m);
Result<FindProcessMode> ParseFindProcessMode(std::string_view s);  // any case; "invalid find process mode"

// One option map of the profile (a proxy, group, provider or listener
// definition), read later by its owner's decoder. The node is a mapping, or
// null for an empty entry.
struct OptionMap {
  Node node;
  static Result<OptionMap> FromNode(const Node& n);
  Node ToNode() const;  // keys sorted, as a generic map's JSON form is
  bool Empty() const { return !node.IsMapping() || node.AsMapping().empty(); }
};

// A mapping whose keys keep the order they were written in (the DNS policy
// maps); its values are texts or lists of texts, checked by their consumer.
struct OrderedMap {
  Node node;  // a mapping, or null when absent
  static Result<OrderedMap> FromNode(const Node& n);
  Node ToNode() const { return node; }
  bool Empty() const { return !node.IsMapping() || node.AsMapping().empty(); }
};

// One fixed-target tunnel: a mapping {network, address, target, proxy} or the
// text "tcp/udp,127.0.0.1:6553,10.0.0.1:53[,proxy]".
struct TunnelEntry {
  std::vector<std::string> network;
  std::string address;
  std::string target;
  std::string proxy;

  static Result<TunnelEntry> FromNode(const Node& n);
  Node ToNode() const;  // keys are the field names: Network, Address, Target, Proxy
  friend bool operator==(const TunnelEntry&, const TunnelEntry&) = default;
};

}  // namespace nimbra::config

// Enumerations of other packages, read and written by name.
namespace nimbra::structure {

template <>
struct TextCodec<config::TunnelMode> {
  static constexpr std::string_view kTypeName = "TunnelMode";
  static Result<config::TunnelMode> Parse(std::string_view s) { return config::ParseTunnelMode(s); }
  static std::string Format(config::TunnelMode m) { return std::string(config::ToString(m)); }
};
template <>
struct TextCodec<config::FindProcessMode> {
  static constexpr std::string_view kTypeName = "FindProcessMode";
  static Result<config::FindProcessMode> Parse(std::string_view s) { return config::ParseFindProcessMode(s); }
  static std::string Format(config::FindProcessMode m) { return std::string(config::ToString(m)); }
};
template <>
struct TextCodec<log::LogLevel> {
  static constexpr std::string_view kTypeName = "LogLevel";
  static Result<log::LogLevel> Parse(std::string_view s) { return log::ParseLevel(s); }
  static std::string Format(log::LogLevel l) { return std::string(log::ToString(l)); }
};
}  // namespace nimbra::structure
