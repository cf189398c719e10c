#include "rules/provider/mrs.h"

#include <zstd.h>

#include <gtest/gtest.h>

namespace nimbra::rules::provider {
namespace {

namespace cp = constant::provider;

std::string DomainBody() {
  auto set = trie::DomainSet::Build({"+.example.com", "exact.org"});
  std::string body;
  set->WriteBin(body);
  return body;
}

std::string IpBody() {
  cidr::IpCidrSet set;
  EXPECT_TRUE(set.AddIpCidrForString("10.0.0.0/8"));
  EXPECT_TRUE(set.AddIpCidrForString("2001:db8::/32"));
  EXPECT_TRUE(set.Merge());
  std::string body;
  set.WriteBin(body);
  return body;
}

std::string Zstd(std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
  return out;
}

TEST(Mrs, ReadsBothBehaviours) {
  auto domain = ReadMrs(*WriteMrs(cp::RuleBehavior::Domain, 7, "", DomainBody()), cp::RuleBehavior::Domain);
  ASSERT_TRUE(domain) << domain.error().Message();
  EXPECT_EQ(domain->count, 7);  // as declared, not as counted
  EXPECT_TRUE(domain->domain->Has("a.example.com"));
  EXPECT_TRUE(domain->domain->Has("exact.org"));
  EXPECT_FALSE(domain->domain->Has("b.exact.org"));

  // Extra data is skipped, trailing bytes are ignored.
  auto ip = ReadMrs(*WriteMrs(cp::RuleBehavior::IPCIDR, 2, "abcde", IpBody() + "trailing"), cp::RuleBehavior::IPCIDR);
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_TRUE(ip->ipcidr->IsContain(*net::ParseIP("10.1.2.3")));
  EXPECT_TRUE(ip->ipcidr->IsContain(*net::ParseIP("2001:db8::1")));
  EXPECT_FALSE(ip->ipcidr->IsContain(*net::ParseIP("11.0.0.1")));
}

TEST(Mrs, RefusesBadFiles) {
  auto domain_file = *WriteMrs(cp::RuleBehavior::Domain, 2, "", DomainBody());
  auto ip_file = *WriteMrs(cp::RuleBehavior::IPCIDR, 2, "", IpBody());
  std::string header = "MRS\x01";
  header.push_back('\0');
  std::string negative_extra = header + std::string(8, '\0') + std::string(8, '\xff');
  std::string huge_extra = header + std::string(8, '\0') + std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8);
  std::string huge_body = header + std::string(16, '\0') + "\x01" + std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8);
  struct Case {
    const char* name;
    std::string content;
    cp::RuleBehavior behavior;
    const ErrorKind* want;  // null: any error
  } cases[] = {
      {"classical", domain_file, cp::RuleBehavior::Classical, &ErrInvalidFormat},
      {"domain given ip file", ip_file, cp::RuleBehavior::Domain, &ErrInvalidBehavior},
      {"ip given domain file", domain_file, cp::RuleBehavior::IPCIDR, &ErrInvalidBehavior},
      {"uncompressed", header + std::string(16, '\0') + DomainBody(), cp::RuleBehavior::Domain, nullptr},
      {"magic version 2", Zstd(std::string("MRS\x02") + std::string(17, '\0')), cp::RuleBehavior::Domain,
       &ErrInvalidMrsMagic},
      {"negative extra", Zstd(negative_extra), cp::RuleBehavior::Domain, &trie::ErrLengthInvalid},
      {"extra beyond data", Zstd(huge_extra), cp::RuleBehavior::Domain, &ErrUnexpectedEOF},
      {"body count beyond data", Zstd(huge_body), cp::RuleBehavior::Domain, nullptr},
      {"cut in header", Zstd("MRS\x01"), cp::RuleBehavior::Domain, nullptr},
      {"cut zstd stream", domain_file.substr(0, domain_file.size() / 2), cp::RuleBehavior::Domain, nullptr},
  };
  for (const auto& c : cases) {
    auto r = ReadMrs(c.content, c.behavior);
    ASSERT_FALSE(r) << c.name;
    if (c.want) {
      EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace nimbra::rules::provider
