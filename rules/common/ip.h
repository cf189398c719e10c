// Rule kinds that test an address: IP-CIDR (IP-CIDR6, SRC-IP-CIDR), IP-SUFFIX
// (SRC-IP-SUFFIX), IP-ASN (SRC-IP-ASN), GEOIP (SRC-GEOIP) with the LAN set and
// the DNS fallback filter, and GEOSITE.
//
// A destination-side rule without no-resolve asks the helper for resolution
// first; when the tunnel must look the host up it leaves DstIP empty, the
// rule misses, and the tunnel evaluates it again after the lookup.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "component/cidr/ipcidr_set.h"
#include "component/geodata/router/router.h"
#include "rules/common/base.h"

namespace nimbra::rules::common {

using constant::Metadata;
using constant::MatchResult;
using constant::RuleMatchHelper;
using constant::RulePtr;

// Resolves (when allowed) and returns the tested side's address, or null.
const net::IP* RuleAddress(Metadata& m, const RuleMatchHelper& h, bool is_src, bool no_resolve);

class IPCIDR final : public Base<> {
 public:
  IPCIDR(cidr::Prefix prefix, std::string adapter);
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return payload_; }
  constant::RuleType RuleType() const override;
  bool Contains(const net::IP& ip) const;

  void SetSourceIP(bool v) { is_src_ = v; }
  void SetNoResolve(bool v) { no_resolve_ = v; }
  const cidr::Prefix& Prefix() const { return prefix_; }
  bool IsSourceIP() const { return is_src_; }
  bool NoResolve() const { return no_resolve_; }

 private:
  cidr::Prefix prefix_;
  std::string payload_;
  bool is_src_ = false;
  bool no_resolve_ = false;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
inline IPCIDROption WithIPCIDRSourceIP(bool v) { return [v](IPCIDR& r) { r.SetSourceIP(v); }; }
inline IPCIDROption WithIPCIDRNoResolve(bool v) { return [v](IPCIDR& r) { r.SetNoResolve(v); }; }
Result<RulePtr> NewIPCIDR(std::string_view payload, std::string adapter, const std::vector<IPCIDROption>& opts = {});

class IPSuffix final : public Base<> {
 public:
  IPSuffix(std::string payload, std::string adapter, std::string ip_bytes, int bits, bool is_src, bool no_resolve)
      : Base(std::move(adapter)), payload_(std::move(payload)), ip_bytes_(std::move(ip_bytes)), bits_(bits),
        is_src_(is_src), no_resolve_(no_resolve) {}
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return payload_; }
  constant::RuleType RuleType() const override;

 private:
  std::string payload_;
  std::string ip_bytes_;
  int bits_;
  bool is_src_, no_resolve_;
};
Result<RulePtr> NewIPSuffix(std::string_view payload, std::string adapter, bool is_src, bool no_resolve);

class ASN final : public Base<> {
 public:
  ASN(std::string asn, std::string adapter, bool is_src, bool no_resolve)
      : Base(std::move(adapter)), asn_(std::move(asn)), is_src_(is_src), no_resolve_(no_resolve) {}
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return asn_; }
  constant::RuleType RuleType() const override;

 private:
  std::string asn_;
  bool is_src_, no_resolve_;
};
Result<RulePtr> NewIPASN(std::string_view asn, std::string adapter, bool is_src, bool no_resolve);

// The LAN set: private, unspecified, loopback, multicast, link-local, and the
// fake-IP pool's broadcast address (as the active resolver enhancer reports
// it; none without one).
bool InLanSet(const net::IP& ip);

class GEOIP final : public Base<constant::RuleGroup>, public constant::IpMatcher {
 public:
  GEOIP(std::string country, std::string adapter, bool is_src, bool no_resolve)
      : Base(std::move(adapter)), country_(std::move(country)), is_src_(is_src), no_resolve_(no_resolve) {}
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return country_; }
  constant::RuleType RuleType() const override;
  int GetRecodeSize() const override;
  bool MatchIp(const net::IP& ip) const override;

  // "not geodata mode" while the mode is off.
  Result<std::shared_ptr<geodata::router::IPMatcher>> GetIPMatcher() const;
  // The matcher in either mode ("[GeoIP] <cause>").
  Result<std::shared_ptr<geodata::router::IPMatcher>> AnyModeIPMatcher() const;
  // The DNS fallback filter: an answer address outside the code.
  std::shared_ptr<constant::IpMatcher> DnsFallbackFilter() const;
  bool IsSourceIP() const { return is_src_; }
  bool IsLan() const { return country_ == "lan"; }

 private:
  std::string country_;
  bool is_src_, no_resolve_;
};
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool is_src, bool no_resolve);

class GEOSITE final : public Base<constant::RuleGroup>, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter) : Base(std::move(adapter)), country_(std::move(country)) {}
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  const std::string& Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return constant::RuleType::GEOSITE; }
  int GetRecodeSize() const override;
  // Host names compare without regard to case.
  bool MatchDomain(std::string_view domain) const override;
  Result<std::shared_ptr<geodata::router::DomainMatcher>> GetDomainMatcher() const;

 private:
  std::string country_;
};
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string adapter);

}  // namespace nimbra::rules::common
