/*
 * Sends small domain and IP sets through WriteMrs and ReadMrs, then feeds the reader damaged,
 * mismatched or oversized streams. Bodies come from the sets' own WriteBin and are checked by
 * lookups after reading, not by comparing bytes. Where WriteMrs could not produce a wanted header,
 * the tests join raw fields and compress them directly.
 */
#include "rules/provider/mrs.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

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
  // exact.org was added without the "+." prefix, so its subdomains must not match.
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
  // The zero byte added next must equal Domain's behaviour byte, or the length cases below would
  // stop at ErrInvalidBehavior.
  std::string header = "MRS\x01";
  header.push_back('\0');
  // Eight 0xff bytes read as -1, which ReadMrs must refuse before its cast to unsigned turns it
  // into a huge skip.
  std::string negative_extra = header + std::string(8, '\0') + std::string(8, '\xff');
  // The largest int64 passes the sign check, so the failure comes from Skip finding the stream
  // ended.
  std::string huge_extra = header + std::string(8, '\0') + std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8);
  // Count and extra are zero, then come the leading 1 and an array count of 2^63-1, far above the
  // (64 MiB - 9) / 8 items CopyArray accepts.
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

// A zstd stream of `head`, then `zeros` zero bytes, then `tail`, compressed
// piece by piece: a small file whose content is very large.
std::string ZstdWithZeros(std::string_view head, uint64_t zeros, std::string_view tail) {
  std::unique_ptr<ZSTD_CStream, decltype(&ZSTD_freeCStream)> cs(ZSTD_createCStream(), ZSTD_freeCStream);
  ZSTD_initCStream(cs.get(), 1);
  std::string out, chunk(ZSTD_CStreamOutSize(), '\0');
  const std::string block(1 << 20, '\0');
  // Continue mode runs until the piece is consumed, end mode until zstd reports nothing left to
  // flush. The body runs before the test, so an empty tail still closes the frame.
  auto feed = [&](std::string_view piece, ZSTD_EndDirective mode) {
    ZSTD_inBuffer ib{piece.data(), piece.size(), 0};
    size_t left;
    do {
      ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
      left = ZSTD_compressStream2(cs.get(), &ob, &ib, mode);
      out.append(chunk.data(), ob.pos);
    } while (mode == ZSTD_e_end ? left != 0 : ib.pos < ib.size);
  };
  feed(head, ZSTD_e_continue);
  // The step subtracts exactly what was fed, so the unsigned counter stops at zero; one reused 1
  // MiB block stands for all the zeros.
  for (; zeros > 0; zeros -= std::min<uint64_t>(zeros, block.size()))
    feed(std::string_view(block).substr(0, std::min<uint64_t>(zeros, block.size())), ZSTD_e_continue);
  feed(tail, ZSTD_e_end);
  return out;
}

// Unlike WriteMrs, takes the extra length as a free number, so the data need not be built in
// memory. For 520 MiB the last eight bytes are 00 00 00 00 20 80 00 00.
std::string Header(cp::RuleBehavior b, uint64_t extra) {
  std::string h = "MRS\x01";
  h.push_back(char(cp::Byte(b)));
  h += std::string(7, '\0') + "\x02";
  for (int i = 7; i >= 0; --i) h.push_back(char((extra >> (8 * i)) & 0xff));
  return h;
}

// Fields are read from the decompressing stream: extra data of any size is
// skipped without being kept, and a body declaring more than it may hold
// fails before it is gathered.
TEST(Mrs, LargeDeclaredContentIsNeverHeldWhole) {
  // 520 MiB stays under the 1 GiB stream ceiling but is over eight times the body ceiling, so
  // reading succeeds only if skipped bytes do not count towards the body.
  const uint64_t extra = 520ull << 20;  // more than a whole decompressed file used to be allowed
  auto file = ZstdWithZeros(Header(cp::RuleBehavior::Domain, extra), extra, DomainBody());
  ASSERT_LT(file.size(), 64u << 10);
  auto r = ReadMrs(file, cp::RuleBehavior::Domain);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->domain->Has("a.example.com"));

  // An IP set of 2^40 ranges, backed by zeros: refused at its count.
  std::string body = "\x01";
  // The explicit length keeps the leading zero bytes, which would otherwise end the literal.
  // Big-endian, the 1 in the third byte is 2^40, while at most 2097151 items of 32 bytes fit.
  body += std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8);
  auto bomb = ZstdWithZeros(Header(cp::RuleBehavior::IPCIDR, 0) + body, 1ull << 20, "");
  auto refused = ReadMrs(bomb, cp::RuleBehavior::IPCIDR);
  ASSERT_FALSE(refused);
  // Gathering first would run out of zeros and give ErrUnexpectedEOF, so this kind shows that the
  // count was checked before the data.
  EXPECT_TRUE(refused.error().Is(ErrMrsTooLarge)) << refused.error().Message();
}

}  // namespace
}  // namespace nimbra::rules::provider
