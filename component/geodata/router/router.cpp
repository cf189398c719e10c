/*
 * Turns decoded GeoSite and GeoIP entries into matchers behind the DomainMatcher and IPMatcher
 * interfaces. The New functions that take entries do the work that can fail: they sort the entries
 * by kind, fill a lookup structure, finish it and move it into a small class whose methods are
 * const. The two domain groups accept the same entries but differ on unknown kinds and on folding
 * the name. The Not wrappers share ownership of another matcher and invert its answer, so one
 * built matcher can serve both senses.
 */
#include "component/geodata/router/router.h"

#include <algorithm>
#include <climits>

#include <boost/asio/ip/address.hpp>

#include "common/utils/unicode.h"
#include "component/cidr/ipcidr_set.h"
#include "component/geodata/strmatcher/strmatcher.h"
#include "component/trie/domain_trie.h"

namespace nimbra::geodata::router {
namespace {

namespace sm = strmatcher;

// Returns false for an unknown kind and leaves *out unset, so the result must be checked unless
// the kind is already known.
bool MapType(int32_t t, sm::Type* out) {
  switch (t) {
    case Domain::kPlain: *out = sm::Type::kSubstr; return true;
    case Domain::kRegex: *out = sm::Type::kRegex; return true;
    case Domain::kDomain: *out = sm::Type::kDomain; return true;
    case Domain::kFull: *out = sm::Type::kFull; return true;
    default: return false;
  }
}

// NewMphMatcherGroup calls this only after MapType has refused the kind, so the decimal fallback
// is what shows up there: 7 gives "unsupported domain type 7".
std::string TypeName(int32_t t) {
  switch (t) {
    case Domain::kPlain: return "Plain";
    case Domain::kRegex: return "Regex";
    case Domain::kDomain: return "Domain";
    case Domain::kFull: return "Full";
    default: return std::to_string(t);
  }
}

class SuccinctDomainMatcher final : public DomainMatcher {
 public:
  SuccinctDomainMatcher(std::shared_ptr<trie::DomainSet> set, std::vector<std::unique_ptr<sm::Matcher>> others,
                        int count)
      : set_(std::move(set)), others_(std::move(others)), count_(count) {}
  bool ApplyDomain(std::string_view domain) const override {
    // One set lookup covers the full and domain entries; only a miss walks the keywords and
    // regular expressions one by one.
    if (trie::Has(set_, domain)) return true;
    for (const auto& m : others_)
      if (m->Match(domain)) return true;
    return false;
  }
  int Count() const override { return count_; }

 private:
  std::shared_ptr<trie::DomainSet> set_;
  std::vector<std::unique_ptr<sm::Matcher>> others_;
  int count_;
};

class MphDomainMatcher final : public DomainMatcher {
 public:
  MphDomainMatcher(std::unique_ptr<sm::MphMatcherGroup> g, int count) : g_(std::move(g)), count_(count) {}
  bool ApplyDomain(std::string_view domain) const override {
    // Hosts with letters beyond ASCII fold as the other domain rules do; the
    // rest take the copy-free path.
    if (!utils::IsAscii(domain)) return g_->MatchAny(utils::ToLowerUtf8(domain));
    char stack[256];
    std::string heap;
    char* buf = stack;
    // A name of up to 256 bytes is folded on the stack, a longer one on the heap. The string is
    // declared outside this block so that buf stays valid until MatchAny returns.
    if (domain.size() > sizeof(stack)) {
      heap.resize(domain.size());
      buf = heap.data();
    }
    for (size_t i = 0; i < domain.size(); ++i) buf[i] = trie::AsciiLower(domain[i]);
    return g_->MatchAny(std::string_view(buf, domain.size()));
  }
  int Count() const override { return count_; }

 private:
  std::unique_ptr<sm::MphMatcherGroup> g_;
  int count_;
};

// The wrapped matcher must not be null, as both methods dereference it unchecked. Count passes
// through, so negating a group of five still reports 5.
class NotDomainMatcher final : public DomainMatcher {
 public:
  explicit NotDomainMatcher(std::shared_ptr<DomainMatcher> m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view domain) const override { return !m_->ApplyDomain(domain); }
  int Count() const override { return m_->Count(); }

 private:
  std::shared_ptr<DomainMatcher> m_;
};

class GeoIPMatcher final : public IPMatcher {
 public:
  GeoIPMatcher(cidr::IpCidrSet set, int count) : set_(std::move(set)), count_(count) {}
  int Count() const override { return count_; }
  bool Match(const net::IP& ip) const override { return set_.IsContain(ip); }

 private:
  cidr::IpCidrSet set_;
  int count_;
};

class NotIPMatcher final : public IPMatcher {
 public:
  explicit NotIPMatcher(std::shared_ptr<IPMatcher> m) : m_(std::move(m)) {}
  int Count() const override { return m_->Count(); }
  bool Match(const net::IP& ip) const override { return !m_->Match(ip); }

 private:
  std::shared_ptr<IPMatcher> m_;
};

}  // namespace

Result<std::shared_ptr<DomainMatcher>> NewSuccinctMatcherGroup(const std::vector<Domain>& domains) {
  trie::DomainTrie<trie::Empty> t;
  std::vector<std::unique_ptr<sm::Matcher>> others;
  for (const auto& d : domains) {
    switch (d.type) {
      case Domain::kPlain:
      case Domain::kRegex: {
        sm::Type type;
        // The result can be ignored because both case labels above are kinds MapType knows.
        MapType(d.type, &type);
        NIMBRA_TRY(auto m, sm::New(type, d.value));
        others.push_back(std::move(m));
        break;
      }
      case Domain::kDomain:
        // The "+." prefix makes the entry cover the domain and its subdomains: "b.c" matches "b.c"
        // and "a.B.c" but not "xb.c". A malformed name such as "a..b" is refused by Insert, and
        // its error ends the build.
        NIMBRA_TRY_VOID(t.Insert("+." + d.value, {}));
        break;
      case Domain::kFull:
        NIMBRA_TRY_VOID(t.Insert(d.value, {}));
        break;
      default:
        // Unknown kinds are passed over here, whereas NewMphMatcherGroup rejects the list.
        break;
    }
  }
  return std::make_shared<SuccinctDomainMatcher>(t.NewDomainSet(), std::move(others), int(domains.size()));
}

Result<std::shared_ptr<DomainMatcher>> NewMphMatcherGroup(const std::vector<Domain>& domains) {
  auto g = std::make_unique<sm::MphMatcherGroup>();
  for (const auto& d : domains) {
    sm::Type type;
    if (!MapType(d.type, &type)) return Failf("unsupported domain type {}", TypeName(d.type));
    NIMBRA_TRY_VOID(g->AddPattern(d.value, type));
  }
  // Must follow the last AddPattern: it moves the collected keys into the hash tables and
  // completes the automaton, and lookups rely on both.
  g->Build();
  return std::make_shared<MphDomainMatcher>(std::move(g), int(domains.size()));
}

std::shared_ptr<DomainMatcher> NewNotDomainMatcherGroup(std::shared_ptr<DomainMatcher> m) {
  return std::make_shared<NotDomainMatcher>(std::move(m));
}

Result<std::shared_ptr<IPMatcher>> NewGeoIPMatcher(const std::vector<CIDR>& cidrs) {
  cidr::IpCidrSet set;
  for (const auto& c : cidrs) {
    net::IP ip;
    // The byte length decides the family: 4 is IPv4 and 16 is IPv6. Another length, zero included,
    // fails the whole list.
    if (c.ip.size() == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(c.ip.begin(), c.ip.end(), b.begin());
      ip = boost::asio::ip::address_v4(b);
    } else if (c.ip.size() == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(c.ip.begin(), c.ip.end(), b.begin());
      ip = boost::asio::ip::address_v6(b);
    } else {
      return Failf("error when loading GeoIP: invalid IP: {}", c.ip);
    }
    auto added = set.AddIpCidr(cidr::Prefix{ip, static_cast<int>(std::min<uint32_t>(c.prefix, INT32_MAX))});
    if (!added) return Fail(added.error().Wrap("error when loading GeoIP"));
  }
  // Runs after the last prefix is added and before the set moves into the matcher, which offers no
  // way to change it later.
  NIMBRA_TRY_VOID(set.Merge());
  return std::make_shared<GeoIPMatcher>(std::move(set), int(cidrs.size()));
}

std::shared_ptr<IPMatcher> NewNotIpMatcherGroup(std::shared_ptr<IPMatcher> m) {
  return std::make_shared<NotIPMatcher>(std::move(m));
}

}  // namespace nimbra::geodata::router
