/*
 * Converts profile text and YAML nodes to the schema's value types and back. Mode names go through
 * a case-folding parser and a matching ToString, while the map types keep their node undecoded
 * once it is known to be a mapping. A tunnel entry is read from a comma-separated text or from a
 * mapping. Bad input comes back as an error result.
 */
#include "config/types.h"

#include <algorithm>
#include <cctype>

namespace nimbra::config {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the argument's text, which must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Empty parts are kept, so "a,,b" gives three and an empty text gives one empty part. The parts
// are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    parts.push_back(s.substr(start, i == std::string_view::npos ? i : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return parts;
}

}  // namespace

std::string_view ToString(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global:
      return "global";
    case TunnelMode::Rule:
      return "rule";
    case TunnelMode::Direct:
      return "direct";
  }
  // Reached when the value is none of the enumerators, for instance after a cast from an integer.
  return "unknown";
}

// Case is folded but spaces are not trimmed, so "Rule" is accepted and " rule" is not.
Result<TunnelMode> ParseTunnelMode(std::string_view s) {
  std::string l = Lower(s);
  if (l == "global") return TunnelMode::Global;
  if (l == "rule") return TunnelMode::Rule;
  if (l == "direct") return TunnelMode::Direct;
  return Failf("invalid mode");
}

std::string_view ToString(FindProcessMode m) {
  switch (m) {
    case FindProcessMode::Strict:
      return "strict";
    case FindProcessMode::Always:
      return "always";
    case FindProcessMode::Off:
      return "off";
  }
  return "unknown";
}

Result<FindProcessMode> ParseFindProcessMode(std::string_view s) {
  std::string l = Lower(s);
  if (l == "strict") return FindProcessMode::Strict;
  if (l == "always") return FindProcessMode::Always;
  if (l == "off") return FindProcessMode::Off;
  return Failf("invalid find process mode");
}

namespace {
Error MapExpected(const Node& n, std::string_view into) { return structure::detail::DocumentError(n, into, {}); }
}  // namespace

Result<OptionMap> OptionMap::FromNode(const Node& n) {
  if (!n.IsMapping()) return Fail(MapExpected(n, "map[string]any"));
  return OptionMap{n};
}

// Sorts a copy; the stored node keeps the written key order.
Node OptionMap::ToNode() const { return structure::detail::SortedCopy(node); }

Result<OrderedMap> OrderedMap::FromNode(const Node& n) {
  if (!n.IsMapping()) return Failf("pipeline must contain YAML mapping, has !!{}", n.ShortTag());
  return OrderedMap{n};
}

Result<TunnelEntry> TunnelEntry::FromNode(const Node& n) {
  if (n.IsScalar()) {
    // The parts below are views into this string, so it has to stay a named local until they are
    // copied into the entry.
    std::string text = n.Text();
    std::vector<std::string_view> parts = Split(text, ',');
    for (auto& p : parts) p = Trim(p);
    if (parts.size() != 3 && parts.size() != 4) return Failf("invalid tunnel config {}", text);
    TunnelEntry t;
    // Spaces were trimmed around commas, not around slashes: "tcp / udp" fails on "tcp ". An empty
    // first part fails too, as one empty item.
    for (std::string_view item : Split(parts[0], '/')) {
      if (item != "tcp" && item != "udp") return Failf("invalid tunnel network {}", item);
      t.network.emplace_back(item);
    }
    for (std::string_view hp : {parts[1], parts[2]}) {
      // The split is a check of form; its result is dropped and the text is stored as written.
      if (!net::SplitHostPort(hp)) return Failf("invalid tunnel target or address {}", hp);
    }
    t.address = std::string(parts[1]);
    t.target = std::string(parts[2]);
    if (parts.size() == 4) t.proxy = std::string(parts[3]);
    return t;
  }
  if (!n.IsMapping()) return Fail(MapExpected(n, "config.TunnelEntry"));
  struct Keys {
    std::vector<std::string> network;
    std::string address, target, proxy;
    static void Describe(structure::Fields<Keys>& f) {
      f("Network", &Keys::network, R"(yaml:"network")");
      f("Address", &Keys::address, R"(yaml:"address")");
      f("Target", &Keys::target, R"(yaml:"target")");
      f("Proxy", &Keys::proxy, R"(yaml:"proxy")");
    }
  } k;
  // Built once, on the first mapping entry, and reused afterwards.
  static const structure::Decoder decoder({.tag_name = "yaml", .yaml_document = true});
  NIMBRA_TRY_VOID(decoder.Decode(n, &k));
  // The values are matched by position, and three are strings, so a swapped order would still
  // compile.
  return TunnelEntry{std::move(k.network), std::move(k.address), std::move(k.target), std::move(k.proxy)};
}

Node TunnelEntry::ToNode() const {
  yaml::Mapping m;
  yaml::Sequence nets;
  for (const auto& s : network) nets.push_back(Node::String(s));
  // An empty network list is written as null, not as an empty sequence.
  m.Append("Network", network.empty() ? Node() : Node::NewSequence(std::move(nets)));
  m.Append("Address", Node::String(address));
  m.Append("Target", Node::String(target));
  m.Append("Proxy", Node::String(proxy));
  return Node::NewMapping(std::move(m));
}

}  // namespace nimbra::config
