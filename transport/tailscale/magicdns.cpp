/*
 * Answers DNS queries from the tailnet's map of nodes and picks the resolvers for a given map and
 * exit node. AnswerFromMap tries its cases in a fixed order, using the lookups by name, address
 * and domain, and returns nothing when no case claims the name. Names are compared in the form
 * CanonicalName gives, and addresses after unmapping IPv4 from IPv6. The functions keep no state,
 * and node pointers they return point into the map passed in, so that map must outlive them.
 */
#include "transport/tailscale/magicdns.h"

#include <charconv>

namespace nimbra::tailscale {

namespace {

namespace msg = dns::msg;

// Quad-100, the node's own resolver, under the name programs ask for it by.
constexpr std::string_view kDaemonName = "magicdns.localhost-tailscale-daemon";

// Everything after the first dot of our own name: "web.tail.example" gives "tail.example". An
// empty result means there is no suffix, and callers check for it.
std::string Suffix(const NetMap& m) {
  if (!m.self) return {};
  std::string name = CanonicalName(m.self->name);
  auto dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool HasV4(const Node& n) {
  return std::any_of(n.addresses.begin(), n.addresses.end(),
                     [](const cidr::Prefix& p) { return net::Unmap(p.addr).is_v4(); });
}

std::optional<net::IP> ParseReverseV4(std::string_view labels) {
  // "d.c.b.a": the address a.b.c.d.
  asio::ip::address_v4::bytes_type b{};
  for (int i = 3; i >= 0; i--) {
    auto dot = labels.find('.');
    std::string_view part = labels.substr(0, dot);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The end check rejects trailing characters such as "12x", and ec covers both non-digits and
    // numbers too large for unsigned.
    if (ec != std::errc() || end != part.data() + part.size() || part.empty() || v > 255) return std::nullopt;
    b[size_t(i)] = uint8_t(v);
    if (i == 0) {
      // The fourth label must be the last and the first three must each be followed by a dot, so
      // both three and five labels fail.
      if (dot != std::string_view::npos) return std::nullopt;
    } else {
      if (dot == std::string_view::npos) return std::nullopt;
      labels.remove_prefix(dot + 1);
    }
  }
  return net::IP(asio::ip::address_v4(b));
}

std::optional<net::IP> ParseReverseV6(std::string_view labels) {
  // 32 nibbles, least significant first, each its own label.
  if (labels.size() != 63) return std::nullopt;
  asio::ip::address_v6::bytes_type b{};
  for (int i = 0; i < 32; i++) {
    char c = labels[size_t(2 * i)];
    if (i < 31 && labels[size_t(2 * i + 1)] != '.') return std::nullopt;
    // Lower-case hex only; ReverseNameAddress has already lowered the name.
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    // The first label is the lowest nibble: i = 0 gives nibble 31, the low half of byte 15, and i
    // = 31 gives nibble 0, the high half of byte 0.
    int nibble = 31 - i;
    b[size_t(nibble / 2)] |= uint8_t(nibble % 2 ? v : v << 4);
  }
  return net::IP(asio::ip::address_v6(b));
}

}  // namespace

std::string CanonicalName(std::string_view name) {
  std::string out(name);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Checks our own node before the peers. With suffix "tail.example", the name "web" matches the
// node "web.tail.example" if the map has DNS proxied; a full name matches either way.
const Node* FindNodeByName(const NetMap& m, std::string_view name) {
  if (!m.self) return nullptr;
  std::string host = CanonicalName(name);
  std::string suffix = Suffix(m);
  auto match = [&](const Node& n) {
    std::string full = CanonicalName(n.name);
    if (full == host) return true;
    // Bare names only while MagicDNS is on.
    return m.dns.proxied && !suffix.empty() && full == host + "." + suffix;
  };
  if (match(*m.self)) return &*m.self;
  for (const auto& [_, n] : m.peers)
    if (match(n)) return &n;
  return nullptr;
}

const Node* FindNodeByAddress(const NetMap& m, const net::IP& ip) {
  // Both sides are unmapped, so an IPv4 address in mapped IPv6 form finds the same node. Only the
  // address part of each prefix is compared, not its length.
  net::IP want = net::Unmap(ip);
  auto holds = [&](const Node& n) {
    return std::any_of(n.addresses.begin(), n.addresses.end(),
                       [&](const cidr::Prefix& p) { return net::Unmap(p.addr) == want; });
  };
  if (m.self && holds(*m.self)) return &*m.self;
  for (const auto& [_, n] : m.peers)
    if (holds(n)) return &n;
  return nullptr;
}

bool InTailnetRange(const net::IP& ip) {
  net::IP a = net::Unmap(ip);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // The mask keeps the top two bits of the second octet, so 64 to 127 pass: 100 & 0xc0 is 64,
    // while 128 & 0xc0 is 128 and fails.
    return b[0] == 100 && (b[1] & 0xc0) == 64;  // 100.64.0.0/10
  }
  auto b = a.to_v6().to_bytes();
  static constexpr uint8_t kUla[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};  // fd7a:115c:a1e0::/48
  return std::equal(std::begin(kUla), std::end(kUla), b.begin());
}

std::optional<net::IP> ReverseNameAddress(std::string_view name) {
  std::string n = CanonicalName(name);
  std::string_view v = n;
  // The leading dot is part of the suffix, so what is left holds just the labels, and the bare
  // zone name is no address.
  static constexpr std::string_view kV4 = ".in-addr.arpa", kV6 = ".ip6.arpa";
  if (v.ends_with(kV4)) return ParseReverseV4(v.substr(0, v.size() - kV4.size()));
  if (v.ends_with(kV6)) return ParseReverseV6(v.substr(0, v.size() - kV6.size()));
  return std::nullopt;
}

bool UnderTailnetDomain(const NetMap& m, std::string_view name) {
  std::string host = CanonicalName(name);
  // The added dot makes the match stop at a label boundary: "a.tail.example" is under
  // "tail.example", but "xtail.example" is not.
  auto under = [&](const std::string& d) { return !d.empty() && (host == d || host.ends_with("." + d)); };
  if (under(Suffix(m))) return true;
  return std::any_of(m.dns.domains.begin(), m.dns.domains.end(),
                     [&](const std::string& d) { return under(CanonicalName(d)); });
}

std::optional<msg::Msg> AnswerFromMap(const NetMap& m, const msg::Msg& query) {
  if (query.Question.empty() || !m.self) return std::nullopt;
  const auto& q = query.Question.front();
  msg::Msg reply;
  reply.SetReply(query);
  reply.Authoritative = true;
  reply.RecursionAvailable = true;
  std::string host = CanonicalName(q.Name);
  if (host == kDaemonName) {
    if (q.Qtype == msg::TypeA)
      reply.Answer.push_back(msg::RR::A(q.Name, kMagicTtl, asio::ip::make_address_v4("100.100.100.100")));
    return reply;
  }
  // Onion names belong to Tor and not to DNS, so they are refused here instead of being left
  // unanswered for another resolver.
  if (host.ends_with(".onion") || host == "onion") {
    reply.SetRcode(query, msg::RcodeNameError);
    return reply;
  }
  // Reverse names outside the tailnet ranges fall through to the later cases. Inside them the map
  // is the authority, so an address held by no node is a name error.
  if (auto ip = ReverseNameAddress(host); ip && InTailnetRange(*ip)) {
    const Node* n = FindNodeByAddress(m, *ip);
    if (!n) {
      reply.SetRcode(query, msg::RcodeNameError);
      return reply;
    }
    if (q.Qtype == msg::TypePTR)
      reply.Answer.push_back(msg::RR{q.Name, msg::TypePTR, msg::ClassINET, kMagicTtl,
                                     msg::NameData{msg::Fqdn(CanonicalName(n->name))}});
    return reply;
  }
  if (const Node* n = FindNodeByName(m, host)) {
    // IPv6 answers are held back when both ends have IPv4 and our node lacks the capability; an
    // AAAA query then gets a reply without records. If either end has no IPv4, they are given.
    bool six = !HasV4(*n) || !HasV4(*m.self) || m.self->cap_magicdns_aaaa;
    for (const auto& p : n->addresses) {
      net::IP ip = net::Unmap(p.addr);
      if (q.Qtype == msg::TypeA && ip.is_v4()) reply.Answer.push_back(msg::RR::A(q.Name, kMagicTtl, ip));
      if (q.Qtype == msg::TypeAAAA && ip.is_v6() && six) reply.Answer.push_back(msg::RR::AAAA(q.Name, kMagicTtl, ip));
    }
    return reply;
  }
  // Has to follow the node lookup, or existing nodes would be denied as well. Unknown names under
  // our own domains end here and do not reach the empty return.
  if (UnderTailnetDomain(m, host)) {
    reply.SetRcode(query, msg::RcodeNameError);
    return reply;
  }
  return std::nullopt;
}

std::vector<Resolver> UpstreamResolvers(const NetMap& m, const Node* exit) {
  // Without an exit node the fallbacks are used only if there are no resolvers. With one, they are
  // appended at the end in any case.
  if (!exit) return m.dns.resolvers.empty() ? m.dns.fallbacks : m.dns.resolvers;
  std::vector<Resolver> out;
  for (const auto& r : m.dns.resolvers)
    if (r.use_with_exit) out.push_back(r);
  for (const auto& p : exit->addresses) {
    net::IP ip = net::Unmap(p.addr);
    uint16_t port = ip.is_v4() ? exit->peerapi4 : exit->peerapi6;
    // A zero port rules out that address family, and the loop goes on. With peerapi4 at 0 and
    // peerapi6 set, an IPv4 address listed first is passed over and the IPv6 one is used. The
    // first address that fits ends the search, so the exit node adds at most one resolver.
    if (!port) continue;
    // Appended piece by piece: a sum of temporaries is what g++ 12 at -O3
    // reads as an unbounded copy.
    std::string url = "http://";
    if (ip.is_v4()) {
      url += ip.to_string();
    } else {
      // Brackets keep the colons of an IPv6 address apart from the one before the port.
      url.append("[").append(ip.to_string()).append("]");
    }
    url.append(":").append(std::to_string(port)).append("/dns-query");
    out.push_back(Resolver{std::move(url), {}, true});
    break;
  }
  out.insert(out.end(), m.dns.fallbacks.begin(), m.dns.fallbacks.end());
  return out;
}

}  // namespace nimbra::tailscale
