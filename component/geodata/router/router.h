// Matchers built from GeoSite domain lists and GeoIP prefix lists. All are
// read-only once built and safe to share between tasks.
#pragma once

#include <memory>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"
#include "component/geodata/router/geodata_pb.h"

namespace nimbra::geodata::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  // Number of entries the matcher was built from.
  virtual int Count() const = 0;
};

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual int Count() const = 0;
  virtual bool Match(const net::IP& ip) const = 0;
};

// Domain and Full entries in a succinct DomainSet (case-insensitive);
// keywords and regular expressions as single matchers on the unchanged name.
Result<std::shared_ptr<DomainMatcher>> NewSuccinctMatcherGroup(const std::vector<Domain>& domains);
// Every entry kind through one MphMatcherGroup; the name is lower-cased.
Result<std::shared_ptr<DomainMatcher>> NewMphMatcherGroup(const std::vector<Domain>& domains);
std::shared_ptr<DomainMatcher> NewNotDomainMatcherGroup(std::shared_ptr<DomainMatcher> m);

Result<std::shared_ptr<IPMatcher>> NewGeoIPMatcher(const std::vector<CIDR>& cidrs);
std::shared_ptr<IPMatcher> NewNotIpMatcherGroup(std::shared_ptr<IPMatcher> m);

}  // namespace nimbra::geodata::router
