/*
 * Tests a connection's addresses against a CIDR prefix, an address suffix, an ASN, a country code
 * or the LAN set, and its host name against a geosite list. The address rules get their input from
 * RuleAddress, which may trigger resolution first and yields null, a miss, while that side has no
 * address. ASN and GEOIP also store what they found in the Metadata, where later rules on the same
 * connection can read it. The factories check the payload or prepare the data before handing out a
 * rule, and return an error otherwise.
 */
#include "rules/common/ip.h"

#include <algorithm>
#include <atomic>

#include "component/geodata/geodata.h"
#include "component/geodata/init.h"
#include "component/mmdb/mmdb.h"
#include "component/resolver/resolver.h"
#include "log/log.h"

namespace nimbra::rules::common {
namespace {

// Network-order bytes: 4 for IPv4, 16 for every other address.
std::string IPBytes(const net::IP& ip) {
  // The two lengths keep the families apart: IPSuffix::Match compares sizes before it looks at a
  // byte.
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = ip.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

// A null list means that no codes have been stored yet and counts as not holding the code.
bool ContainsCode(const std::shared_ptr<std::vector<std::string>>& list, std::string_view code) {
  return list && std::find(list->begin(), list->end(), code) != list->end();
}

}  // namespace

const net::IP* RuleAddress(Metadata& m, const RuleMatchHelper& h, bool is_src, bool no_resolve) {
  // This runs before DstIP is read because the callback may fill that field. It is called even
  // when DstIP is already set.
  if (!no_resolve && !is_src && h.ResolveIP) h.ResolveIP();
  const auto& ip = is_src ? m.SrcIP : m.DstIP;
  // Points into m, so the result is good only while m lives and the field is not reassigned.
  return ip ? &*ip : nullptr;
}

// ---- IP-CIDR

IPCIDR::IPCIDR(cidr::Prefix prefix, std::string adapter)
    : Base(std::move(adapter)), prefix_(std::move(prefix)), payload_(prefix_.String()) {}

constant::RuleType IPCIDR::RuleType() const {
  return is_src_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
}

namespace {

// Whether the first `bits` bits of two byte arrays agree.
template <class Bytes>
bool SamePrefix(const Bytes& a, const Bytes& p, int bits) {
  // With bits = 20, whole is 2: bytes 0 and 1 must be equal, then the 4 bits left give the mask
  // 0xF0 for byte 2.
  size_t whole = size_t(bits / 8);
  if (!std::equal(a.begin(), a.begin() + long(whole), p.begin())) return false;
  // Needed for full-length prefixes too, where a[whole] would lie past the last byte.
  if (bits % 8 == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - bits % 8));
  return (a[whole] & mask) == (p[whole] & mask);
}

}  // namespace

bool IPCIDR::Contains(const net::IP& ip) const {
  // Families must agree before the conversions below. Unlike InLanSet, nothing here unmaps an
  // IPv4-mapped address first.
  if (ip.is_v4() != prefix_.addr.is_v4()) return false;
  // Zones are dropped: bytes only.
  if (ip.is_v4()) return SamePrefix(ip.to_v4().to_bytes(), prefix_.addr.to_v4().to_bytes(), prefix_.bits);
  return SamePrefix(ip.to_v6().to_bytes(), prefix_.addr.to_v6().to_bytes(), prefix_.bits);
}

MatchResult IPCIDR::Match(Metadata& m, const RuleMatchHelper& h) const {
  const net::IP* ip = RuleAddress(m, h, is_src_, no_resolve_);
  return Hit(ip && Contains(*ip));
}

Result<RulePtr> NewIPCIDR(std::string_view payload, std::string adapter, const std::vector<IPCIDROption>& opts) {
  auto prefix = cidr::ParsePrefix(payload);
  // SamePrefix indexes by the bit count without a range check, so an invalid length has to be
  // turned away here.
  if (!prefix || !prefix->IsValid()) return Fail(ErrPayloadRule);
  auto r = std::make_shared<IPCIDR>(std::move(*prefix), std::move(adapter));
  // Options run in the order given, so a later one overrides an earlier one for the same flag.
  for (const auto& o : opts) o(*r);
  return RulePtr(std::move(r));
}

// ---- IP-SUFFIX

constant::RuleType IPSuffix::RuleType() const {
  return is_src_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
}

// Compares the last bits_ bits of the address with the same bits of the payload's address,
// counting from the end.
MatchResult IPSuffix::Match(Metadata& m, const RuleMatchHelper& h) const {
  const net::IP* ip = RuleAddress(m, h, is_src_, no_resolve_);
  if (!ip) return Hit(false);
  std::string a = IPBytes(*ip);
  if (a.size() != ip_bytes_.size()) return Hit(false);
  // With bits_ = 12 on IPv4, whole is 1 and n is 4: byte 3 must be equal, then the low 4 bits of
  // byte 2 are compared under the mask 0x0F.
  size_t whole = size_t(bits_ / 8), n = a.size();
  if (a.compare(n - whole, whole, ip_bytes_, n - whole, whole) != 0) return Hit(false);
  if (int rest = bits_ % 8) {
    auto mask = static_cast<unsigned char>((1u << rest) - 1);
    // A remainder means that at least one byte is not covered by whole, so i stays at 0 or above
    // as long as bits_ fits the address.
    size_t i = n - whole - 1;
    if ((static_cast<unsigned char>(a[i]) & mask) != (static_cast<unsigned char>(ip_bytes_[i]) & mask))
      return Hit(false);
  }
  return Hit(true);
}

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string adapter, bool is_src, bool no_resolve) {
  auto prefix = cidr::ParsePrefix(payload);
  if (!prefix || !prefix->IsValid()) return Fail(ErrPayloadRule);
  // The payload is kept as written, whereas IPCIDR reports the text its parsed prefix produces.
  return RulePtr(std::make_shared<IPSuffix>(std::string(payload), std::move(adapter), IPBytes(prefix->addr),
                                            prefix->bits, is_src, no_resolve));
}

// ---- IP-ASN

constant::RuleType ASN::RuleType() const {
  return is_src_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
}

MatchResult ASN::Match(Metadata& m, const RuleMatchHelper& h) const {
  const net::IP* ip = RuleAddress(m, h, is_src_, no_resolve_);
  if (!ip) return Hit(false);
  // The text is stored before the comparison, so a rule that misses still leaves the ASN on the
  // connection. It is not read back here: each evaluation looks the address up again.
  auto [number, org] = mmdb::ASNInstance()->LookupASN(*ip);
  (is_src_ ? m.SrcIPASN : m.DstIPASN) = number + " " + org;
  // A text comparison: the payload "13335" can hit, "AS13335" cannot.
  return Hit(number == asn_);
}

Result<RulePtr> NewIPASN(std::string_view asn, std::string adapter, bool is_src, bool no_resolve) {
  // Match uses the database instance without checking it, so a failed load must prevent the rule
  // from being built.
  if (auto r = geodata::InitASN(); !r) {
    log::Errorln("can't initial ASN: %s", r.error());
    return Fail(r.error());
  }
  return RulePtr(std::make_shared<ASN>(std::string(asn), std::move(adapter), is_src, no_resolve));
}

// ---- LAN set

bool InLanSet(const net::IP& ip) {
  if (ip.is_unspecified()) return true;  // 0.0.0.0 or ::, not the mapped form
  net::IP u = net::Unmap(ip);
  if (u.is_v4()) {
    auto b = u.to_v4().to_bytes();
    // The 0xF0 mask covers 172.16 to 172.31: 31 is 0x1F and masks to 16, while 32 is 0x20 and
    // stays 32.
    if (b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
        (b[0] >= 224 && b[0] <= 239) || (b[0] == 169 && b[1] == 254))
      return true;
  } else {
    auto b = u.to_v6().to_bytes();
    // The first test takes both fc and fd. The last takes fe80 to febf: 0xBF masks to 0x80, but
    // 0xC0 stays 0xC0.
    if ((b[0] & 0xFE) == 0xFC || u.to_v6().is_loopback() || b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80))
      return true;
  }
  return resolver::IsFakeBroadcastIP(ip);
}

// ---- GEOIP

namespace {

// Inverts a GEOIP rule and holds its own reference to it, so the filter can outlive the rule it
// was made from.
class DnsFallbackFilterImpl final : public constant::IpMatcher {
 public:
  explicit DnsFallbackFilterImpl(std::shared_ptr<const GEOIP> rule) : rule_(std::move(rule)) {}
  bool MatchIp(const net::IP& ip) const override {
    if (InLanSet(ip)) return false;
    if (rule_->IsLan()) return true;
    if (geodata::GeodataMode()) {
      auto matcher = rule_->AnyModeIPMatcher();
      // A matcher that cannot be loaded gives false, not "outside the code".
      return matcher && !(*matcher)->Match(ip);
    }
    auto codes = mmdb::IPInstance()->LookupCode(ip);
    // An address the database does not know yields no codes and therefore counts as outside.
    return std::find(codes.begin(), codes.end(), rule_->Payload()) == codes.end();
  }

 private:
  std::shared_ptr<const GEOIP> rule_;
};

}  // namespace

constant::RuleType GEOIP::RuleType() const {
  return is_src_ ? constant::RuleType::SrcGEOIP : constant::RuleType::GEOIP;
}

MatchResult GEOIP::Match(Metadata& m, const RuleMatchHelper& h) const {
  const net::IP* ip = RuleAddress(m, h, is_src_, no_resolve_);
  if (!ip) return Hit(false);
  if (IsLan()) return Hit(InLanSet(*ip));
  // The list means different things per mode. From the database it is the complete answer, and an
  // empty list records a lookup that found nothing. In geodata mode it holds just the codes that
  // have hit, so a missing code proves nothing and the matcher must be asked.
  auto& codes = is_src_ ? m.SrcGeoIP : m.DstGeoIP;
  if (geodata::GeodataMode()) {
    if (ContainsCode(codes, country_)) return Hit(true);
    auto matcher = AnyModeIPMatcher();
    if (!matcher || !(*matcher)->Match(*ip)) return Hit(false);
    if (!codes) codes = std::make_shared<std::vector<std::string>>();
    codes->push_back(country_);
    return Hit(true);
  }
  // One database lookup per side and connection, however many rules ask.
  if (!codes) codes = std::make_shared<std::vector<std::string>>(mmdb::IPInstance()->LookupCode(*ip));
  return Hit(ContainsCode(codes, country_));
}

bool GEOIP::MatchIp(const net::IP& ip) const {
  if (IsLan()) return InLanSet(ip);
  if (geodata::GeodataMode()) {
    auto matcher = AnyModeIPMatcher();
    return matcher && (*matcher)->Match(ip);
  }
  auto codes = mmdb::IPInstance()->LookupCode(ip);
  return std::find(codes.begin(), codes.end(), country_) != codes.end();
}

int GEOIP::GetRecodeSize() const {
  if (IsLan() || !geodata::GeodataMode()) return 0;
  auto matcher = AnyModeIPMatcher();
  return matcher ? (*matcher)->Count() : 0;
}

Result<std::shared_ptr<geodata::router::IPMatcher>> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Failf("not geodata mode");
  return AnyModeIPMatcher();
}

// The matcher is requested on each call instead of being kept in the rule. The match paths treat
// an error as a miss.
Result<std::shared_ptr<geodata::router::IPMatcher>> GEOIP::AnyModeIPMatcher() const {
  auto m = geodata::LoadGeoIPMatcher(country_);
  if (!m) return Fail(m.error().WithText("[GeoIP] " + m.error().Message()));
  return m;
}

std::shared_ptr<constant::IpMatcher> GEOIP::DnsFallbackFilter() const {
  // Copies the rule because only this is at hand here, not the shared pointer that owns it.
  auto self = std::make_shared<GEOIP>(*this);
  return std::make_shared<DnsFallbackFilterImpl>(std::move(self));
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool is_src, bool no_resolve) {
  // Lower case lets IsLan recognise "LAN" and fits the lower-case codes that the lookups are
  // compared with.
  auto rule = std::make_shared<GEOIP>(ToLower(country), std::move(adapter), is_src, no_resolve);
  if (rule->IsLan()) return rule;
  if (auto r = geodata::InitGeoIP(); !r) {
    log::Errorln("can't initial GeoIP: %s", r.error());
    return Fail(r.error());
  }
  if (geodata::GeodataMode()) {
    // Loading the matcher now makes an unknown code fail at construction instead of missing
    // quietly on each connection.
    NIMBRA_TRY(auto matcher, rule->AnyModeIPMatcher());
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", rule->Payload(), rule->Adapter(),
                matcher->Count());
  }
  return rule;
}

// ---- GEOSITE

MatchResult GEOSITE::Match(Metadata& m, const RuleMatchHelper&) const { return Hit(MatchDomain(m.RuleHost())); }

bool GEOSITE::MatchDomain(std::string_view domain) const {
  if (domain.empty()) return false;
  auto matcher = GetDomainMatcher();
  if (!matcher) return false;
  // Keyword and regular-expression entries see the name as given: fold it
  // so that upper-case letters cannot slip past a list.
  std::string buf;
  // The view returned by Fold may point into buf, so buf has to live through the call.
  return (*matcher)->ApplyDomain(Fold(domain, buf));
}

int GEOSITE::GetRecodeSize() const {
  auto matcher = GetDomainMatcher();
  return matcher ? (*matcher)->Count() : 0;
}

Result<std::shared_ptr<geodata::router::DomainMatcher>> GEOSITE::GetDomainMatcher() const {
  auto m = geodata::LoadGeoSiteMatcher(country_);
  if (!m) return Fail(m.error().WithText("load GeoSite data error, " + m.error().Message()));
  return m;
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string adapter) {
  if (auto r = geodata::InitGeoSite(); !r) {
    log::Errorln("can't initial GeoSite: %s", r.error());
    return Fail(r.error());
  }
  // The code is kept as written, unlike in NewGEOIP.
  auto rule = std::make_shared<GEOSITE>(std::string(country), std::move(adapter));
  NIMBRA_TRY(auto matcher, rule->GetDomainMatcher());
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", rule->Payload(), rule->Adapter(),
              matcher->Count());
  return rule;
}

}  // namespace nimbra::rules::common
