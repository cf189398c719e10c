/*
 * Builds rules from their text payloads and matches them against a connection record. The New
 * functions parse and check a payload once, so Match works on prepared names, ranges or compiled
 * expressions and has no error to report. Host rules lower-case their payload when built and most
 * fold the host when matching. Each Match ends in Hit, which pairs the outcome with the rule's
 * adapter.
 */
#include "rules/common/basic.h"

#include <algorithm>

#include "component/wildcard/wildcard.h"

namespace nimbra::rules::common {
namespace {

// Splits at slashes and trims each piece: "a / b" gives "a" and "b". One empty piece fails the
// whole payload, so "", "a/" and "a//b" all return empty_error.
Result<std::vector<std::string>> SplitNames(std::string_view payload, std::string_view empty_error) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t next = payload.find('/', pos);
    auto piece = payload.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    piece = utils::detail::TrimSpace(piece);
    if (piece.empty()) return Fail(Error::New(std::string(empty_error)));
    out.emplace_back(piece);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return out;
}

}  // namespace

Domain::Domain(std::string_view domain, std::string adapter) : Base(std::move(adapter)), domain_(ToLower(domain)) {}

MatchResult Domain::Match(Metadata& m, const RuleMatchHelper&) const {
  // Fold may return a view into buf, so buf has to live until the comparison is done.
  std::string buf;
  return Hit(Fold(m.RuleHost(), buf) == domain_);
}

DomainSuffix::DomainSuffix(std::string_view suffix, std::string adapter)
    : Base(std::move(adapter)), suffix_(ToLower(suffix)) {}

MatchResult DomainSuffix::Match(Metadata& m, const RuleMatchHelper&) const {
  std::string buf;
  std::string_view host = Fold(m.RuleHost(), buf);
  if (host == suffix_) return Hit(true);
  return Hit(host.size() > suffix_.size() && host.ends_with(suffix_) && host[host.size() - suffix_.size() - 1] == '.');
}

DomainKeyword::DomainKeyword(std::string_view keyword, std::string adapter)
    : Base(std::move(adapter)), keyword_(ToLower(keyword)) {}

MatchResult DomainKeyword::Match(Metadata& m, const RuleMatchHelper&) const {
  std::string buf;
  std::string_view host = Fold(m.RuleHost(), buf);
  // An empty host holds no keyword, not even an empty one.
  return Hit(!host.empty() && host.find(keyword_) != std::string_view::npos);
}

DomainWildcard::DomainWildcard(std::string_view pattern, std::string adapter)
    : Base(std::move(adapter)), pattern_(ToLower(pattern)) {}

MatchResult DomainWildcard::Match(Metadata& m, const RuleMatchHelper&) const {
  std::string buf;
  return Hit(wildcard::Match(pattern_, Fold(m.Host, buf)));
}

// The host is passed unfolded, so letter case is left to the expression.
MatchResult DomainRegex::Match(Metadata& m, const RuleMatchHelper&) const { return Hit(re_->Search(m.RuleHost())); }

MatchResult Port::Match(Metadata& m, const RuleMatchHelper&) const {
  uint16_t port = 0;
  switch (type_) {
    case RuleType::SrcPort: port = m.SrcPort; break;
    case RuleType::InPort: port = m.InPort; break;
    // Types other than the source and inbound ones test the destination port.
    default: port = m.DstPort; break;
  }
  return Hit(ranges_.Check(port));
}

MatchResult DSCP::Match(Metadata& m, const RuleMatchHelper&) const { return Hit(ranges_.Check(m.DSCP)); }

MatchResult InNames::Match(Metadata& m, const RuleMatchHelper&) const {
  const std::string& v = type_ == RuleType::InUser ? m.InUser : m.InName;
  // Names are compared exactly, including case.
  return Hit(std::find(names_.begin(), names_.end(), v) != names_.end());
}

MatchResult InType::Match(Metadata& m, const RuleMatchHelper&) const {
  return Hit(std::find(types_.begin(), types_.end(), m.Type) != types_.end());
}

MatchResult NetworkType::Match(Metadata& m, const RuleMatchHelper&) const { return Hit(m.NetWork == network_); }

MatchResult Process::Match(Metadata& m, const RuleMatchHelper& h) const {
  // Runs before the process fields are read, so that values it fills in take part in the match.
  // Without a helper the record is matched as it stands.
  if (h.FindProcess) h.FindProcess();
  bool by_name = type_ == RuleType::ProcessName || type_ == RuleType::ProcessNameRegex ||
                 type_ == RuleType::ProcessNameWildcard;
  const std::string& text = by_name ? m.Process : m.ProcessPath;
  switch (type_) {
    case RuleType::ProcessName:
    case RuleType::ProcessPath: return Hit(EqualFold(text, pattern_));
    case RuleType::ProcessNameRegex:
    // A rule built without an expression matches nothing instead of dereferencing null.
    case RuleType::ProcessPathRegex: return Hit(re_ && re_->Search(text));
    // The wildcard kinds compare lower-cased text with the lower-cased pattern, which makes them
    // ignore case as the plain kinds do.
    default: {
      std::string buf;
      return Hit(wildcard::Match(lowered_, Fold(text, buf)));
    }
  }
}

RulePtr NewDomain(std::string_view payload, std::string adapter) {
  return std::make_shared<Domain>(payload, std::move(adapter));
}
RulePtr NewDomainSuffix(std::string_view payload, std::string adapter) {
  return std::make_shared<DomainSuffix>(payload, std::move(adapter));
}
RulePtr NewDomainKeyword(std::string_view payload, std::string adapter) {
  return std::make_shared<DomainKeyword>(payload, std::move(adapter));
}
RulePtr NewDomainWildcard(std::string_view payload, std::string adapter) {
  return std::make_shared<DomainWildcard>(payload, std::move(adapter));
}

// A pattern that does not compile returns its error here, so a DomainRegex made by this function
// holds a compiled one.
Result<RulePtr> NewDomainRegex(std::string_view payload, std::string adapter) {
  NIMBRA_TRY(auto re, Regex::Compile(payload));
  return RulePtr(std::make_shared<DomainRegex>(std::move(re), std::move(adapter)));
}

Result<RulePtr> NewPort(std::string_view payload, std::string adapter, constant::RuleType type) {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(payload);
  if (!ranges) {
    // The range error keeps its detail behind the "payloadRule error" text and takes that kind, so
    // callers can test for the kind.
    return Fail(ranges.error().WithText(fmt::format("{}, {}", ErrPayloadRule.text, ranges.error().Message()))
                    .As(ErrPayloadRule));
  }
  // A payload that parses to no range at all is refused, since such a rule could match no port.
  if (ranges->Empty()) return Fail(ErrPayloadRule);
  return RulePtr(std::make_shared<Port>(std::string(payload), std::move(adapter), type, std::move(*ranges)));
}

Result<RulePtr> NewDSCP(std::string_view payload, std::string adapter) {
  // Parsed wide so that any bound above 63 gets the DSCP message, not a
  // width error.
  auto wide = utils::NewUnsignedRanges<uint64_t>(payload);
  // This covers text that is not a range list; numbers that are too large are handled below.
  if (!wide) return Fail(wide.error().Wrap("parse DSCP rule fail"));
  std::vector<utils::Range<uint8_t>> items;
  for (const auto& r : wide->Items()) {
    // For "300" the wide parse succeeds and this test refuses it. Values up to 63 fit in uint8_t,
    // so the casts below lose nothing.
    if (r.Start() > 63 || r.End() > 63) return Failf("DSCP couldn't be negative or exceed 63");
    items.emplace_back(static_cast<uint8_t>(r.Start()), static_cast<uint8_t>(r.End()));
  }
  return RulePtr(std::make_shared<DSCP>(std::string(payload), std::move(adapter),
                                        utils::IntRanges<uint8_t>(std::move(items))));
}

Result<RulePtr> NewInName(std::string_view payload, std::string adapter) {
  NIMBRA_TRY(auto names, SplitNames(payload, "in name couldn't be empty"));
  // The original payload is kept for display next to the split names used for matching.
  return RulePtr(std::make_shared<InNames>(std::string(payload), std::move(adapter), RuleType::InName, std::move(names)));
}

Result<RulePtr> NewInUser(std::string_view payload, std::string adapter) {
  NIMBRA_TRY(auto names, SplitNames(payload, "in user couldn't be empty"));
  return RulePtr(std::make_shared<InNames>(std::string(payload), std::move(adapter), RuleType::InUser, std::move(names)));
}

// Turns a slash-separated list into inbound types, ignoring case: "socks/http" yields SOCKS4,
// SOCKS5 and whatever ParseType returns for "HTTP". One unknown name fails the whole rule.
Result<RulePtr> NewInType(std::string_view payload, std::string adapter) {
  NIMBRA_TRY(auto names, SplitNames(payload, "in type couldn't be empty"));
  std::vector<constant::Type> types;
  for (const auto& n : names) {
    std::string up = ToUpper(n);
    // This word stands for two types, so it is expanded here before ParseType is asked.
    if (up == "SOCKS") {
      types.push_back(constant::Type::SOCKS4);
      types.push_back(constant::Type::SOCKS5);
      continue;
    }
    NIMBRA_TRY(auto t, constant::ParseType(up));
    types.push_back(t);
  }
  return RulePtr(std::make_shared<InType>(ToUpper(payload), std::move(adapter), std::move(types)));
}

// The payload is not trimmed, so " tcp" is refused while "tcp" and "TCP" are accepted.
Result<RulePtr> NewNetworkType(std::string_view payload, std::string adapter) {
  std::string up = ToUpper(payload);
  constant::NetWork n;
  if (up == "TCP") {
    n = constant::NetWork::TCP;
  } else if (up == "UDP") {
    n = constant::NetWork::UDP;
  } else {
    return Failf("unsupported network type, only TCP/UDP");
  }
  return RulePtr(std::make_shared<NetworkType>(n, std::move(adapter)));
}

Result<RulePtr> NewProcess(std::string_view payload, std::string adapter, constant::RuleType type) {
  // Stays null for the plain and wildcard kinds, whose matching does not use it.
  std::shared_ptr<const Regex> re;
  if (type == RuleType::ProcessNameRegex || type == RuleType::ProcessPathRegex) {
    NIMBRA_TRY(auto compiled, Regex::Compile(payload));
    re = std::move(compiled);
  }
  return RulePtr(std::make_shared<Process>(std::string(payload), std::move(adapter), type, std::move(re)));
}

// Takes no payload, because the rule matches every connection.
RulePtr NewMatch(std::string adapter) { return std::make_shared<MatchRule>(std::move(adapter)); }

}  // namespace nimbra::rules::common
