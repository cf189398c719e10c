// Rule kinds that decide on what the connection record already holds (host
// names, ports, DSCP, inbound, network) or on its owning process, and MATCH.
//
// Host names are compared without regard to case: the payload is stored
// lower-cased and the host is folded at match time, so "Example.COM" cannot
// slip past a DOMAIN or DOMAIN-SUFFIX rule written in lower case.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/ranges.h"
#include "rules/common/base.h"
#include "rules/common/regex.h"

namespace nimbra::rules::common {

using constant::Metadata;
using constant::MatchResult;
using constant::RuleMatchHelper;
using constant::RuleType;

// Matches when the whole folded host equals the payload; subdomains do not count.
class Domain final : public Base<> {
 public:
  Domain(std::string_view domain, std::string adapter);
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  // Returns the lower-cased form, not the text as it was written in the rule.
  const std::string& Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return RuleType::Domain; }

 private:
  std::string domain_;
};

// Matches the suffix itself and names below it, but not names that merely end in the same letters.
class DomainSuffix final : public Base<> {
 public:
  DomainSuffix(std::string_view suffix, std::string adapter);
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return RuleType::DomainSuffix; }

 private:
  // Lower-cased and without an added leading dot; Match checks for the dot itself.
  std::string suffix_;
};

// Matches when the keyword occurs anywhere in the host, without regard to label borders.
class DomainKeyword final : public Base<> {
 public:
  DomainKeyword(std::string_view keyword, std::string adapter);
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return RuleType::DomainKeyword; }

 private:
  std::string keyword_;
};

// Tests Host alone, never the sniffed host.
class DomainWildcard final : public Base<> {
 public:
  DomainWildcard(std::string_view pattern, std::string adapter);
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return RuleType::DomainWildcard; }

 private:
  std::string pattern_;
};

// Searches the host with a compiled expression that may be shared.
class DomainRegex final : public Base<> {
 public:
  DomainRegex(std::shared_ptr<const Regex> re, std::string adapter) : Base(std::move(adapter)), re_(std::move(re)) {}
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  // The text lives in the expression, so re_ must not be null; Match relies on the same.
  const std::string& Payload() const override { return re_->Pattern(); }
  constant::RuleType RuleType() const override { return RuleType::DomainRegex; }

 private:
  std::shared_ptr<const Regex> re_;
};

// One class serves the source, inbound and destination port kinds; type_ selects which port of the
// record is tested.
class Port final : public Base<> {
 public:
  Port(std::string payload, std::string adapter, constant::RuleType type, utils::IntRanges<uint16_t> ranges)
      : Base(std::move(adapter)), port_(std::move(payload)), type_(type), ranges_(std::move(ranges)) {}
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  // The ranges as written, kept because Payload returns a reference to text.
  std::string port_;
  constant::RuleType type_;
  // Parsed once by NewPort, so matching does not touch the text.
  utils::IntRanges<uint16_t> ranges_;
};

// Tests the DSCP value of the record against ranges that NewDSCP has limited to 0 to 63.
class DSCP final : public Base<> {
 public:
  DSCP(std::string payload, std::string adapter, utils::IntRanges<uint8_t> ranges)
      : Base(std::move(adapter)), payload_(std::move(payload)), ranges_(std::move(ranges)) {}
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return RuleType::DSCP; }

 private:
  std::string payload_;
  utils::IntRanges<uint8_t> ranges_;
};

// IN-NAME and IN-USER: one record, told apart by the type.
class InNames final : public Base<> {
 public:
  // The type must be InUser to test the user; with another type, Match reads the inbound name.
  InNames(std::string payload, std::string adapter, constant::RuleType type, std::vector<std::string> names)
      : Base(std::move(adapter)), payload_(std::move(payload)), type_(type), names_(std::move(names)) {}
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  std::string payload_;
  constant::RuleType type_;
  // One equal entry is enough for a match.
  std::vector<std::string> names_;
};

// Matches when the inbound type of the record is one of the listed types.
class InType final : public Base<> {
 public:
  InType(std::string payload, std::string adapter, std::vector<constant::Type> types)
      : Base(std::move(adapter)), payload_(std::move(payload)), types_(std::move(types)) {}
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return RuleType::InType; }

 private:
  // NewInType passes this upper-cased, so "socks" is shown as "SOCKS".
  std::string payload_;
  // Can hold more entries than the payload has words, since SOCKS adds both of its versions.
  std::vector<constant::Type> types_;
};

// Matches TCP or UDP connections by comparing one enum value.
class NetworkType final : public Base<> {
 public:
  NetworkType(constant::NetWork n, std::string adapter)
      : Base(std::move(adapter)), network_(n), payload_(constant::ToString(n)) {}
  // The payload text plays no part here; it is derived from the enum in the constructor for
  // display.
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return RuleType::Network; }

 private:
  constant::NetWork network_;
  std::string payload_;
};

// Six kinds share this class: process name or path, each compared as plain text, expression or
// wildcard. The type decides both which field is read and how it is compared.
class Process final : public Base<> {
 public:
  // An expression is needed for the regex kinds alone; the others may pass null.
  Process(std::string pattern, std::string adapter, constant::RuleType type, std::shared_ptr<const Regex> re)
      : Base(std::move(adapter)), pattern_(std::move(pattern)), type_(type), re_(std::move(re)) {
    // Taken from the member, because the parameter has already been moved from.
    lowered_ = ToLower(pattern_);
  }
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  // The text as written: the plain kinds compare it through EqualFold, and Payload returns it for
  // all kinds.
  std::string pattern_;
  std::string lowered_;  // for the wildcard kinds
  constant::RuleType type_;
  // Null unless the type is one of the regex kinds; Match tests it before use.
  std::shared_ptr<const Regex> re_;
};

// MATCH (a class cannot share the name of its Match operation).
class MatchRule final : public Base<> {
 public:
  explicit MatchRule(std::string adapter) : Base(std::move(adapter)) {}
  // Ignores the record and the helper, so rules placed after this one in a first-match list would
  // not be reached.
  MatchResult Match(Metadata&, const RuleMatchHelper&) const override { return Hit(true); }
  const std::string& Payload() const override { return empty_; }
  constant::RuleType RuleType() const override { return RuleType::MATCH; }

 private:
  // Payload returns a reference, so it needs a string that lives as long as the rule.
  std::string empty_;
};

using constant::RulePtr;

// The functions returning a plain RulePtr accept any payload; those returning a Result refuse a
// payload they cannot parse.
RulePtr NewDomain(std::string_view payload, std::string adapter);
RulePtr NewDomainSuffix(std::string_view payload, std::string adapter);
RulePtr NewDomainKeyword(std::string_view payload, std::string adapter);
RulePtr NewDomainWildcard(std::string_view payload, std::string adapter);
Result<RulePtr> NewDomainRegex(std::string_view payload, std::string adapter);
// The type is passed on unchecked, and values other than SrcPort and InPort test the destination
// port.
Result<RulePtr> NewPort(std::string_view payload, std::string adapter, constant::RuleType type);
Result<RulePtr> NewDSCP(std::string_view payload, std::string adapter);
Result<RulePtr> NewInName(std::string_view payload, std::string adapter);
Result<RulePtr> NewInUser(std::string_view payload, std::string adapter);
Result<RulePtr> NewInType(std::string_view payload, std::string adapter);
Result<RulePtr> NewNetworkType(std::string_view payload, std::string adapter);
// The type is also unchecked: values outside the plain and regex kinds are matched as wildcards,
// on the name for ProcessNameWildcard and on the path otherwise.
Result<RulePtr> NewProcess(std::string_view payload, std::string adapter, constant::RuleType type);
RulePtr NewMatch(std::string adapter);

}  // namespace nimbra::rules::common
