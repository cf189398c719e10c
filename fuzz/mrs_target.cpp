// The MRS rule-set reader. With flag bit 4 the payload is taken as the
// decompressed body and framed by the writer first, so that the search
// reaches the set decoders instead of stopping at the zstd layer.
#include <string>

#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "rules/provider/mrs.h"

namespace nimbra::fuzz {
int MrsReader(const uint8_t* data, size_t size) {
  namespace cp = constant::provider;
  auto in = Input::From(data, size);
  auto behavior = in.Flag(3) ? cp::RuleBehavior::IPCIDR : cp::RuleBehavior::Domain;
  std::string framed;
  std::string_view content = in.rest;
  if (in.Flag(4)) {
    auto w = rules::provider::WriteMrs(behavior, in.flags & 7, {}, in.rest);
    if (!w) return 0;
    framed = std::move(*w);
    content = framed;
  }
  auto r = rules::provider::ReadMrs(content, behavior);
  if (!r) return 0;
  if (r->domain) {
    for (std::string_view host : {"example.com", "a.b.c.example.org", "com", "", "."}) (void)r->domain->Has(host);
    (void)r->domain->Has(in.rest.substr(0, 64));
    std::string bin;
    r->domain->WriteBin(bin);
    std::string_view v = bin;
    Check(trie::ReadDomainSetBin(v).has_value(), "mrs: a written domain set does not read back");
    (void)r->domain->MemoryBytes();
  }
  if (r->ipcidr) {
    for (auto* ip : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})
      (void)r->ipcidr->IsContain(asio::ip::make_address(ip));
    std::string bin;
    r->ipcidr->WriteBin(bin);
    std::string_view v = bin;
    Check(cidr::ReadIpCidrSet(v).has_value(), "mrs: a written address set does not read back");
  }
  Check(r->domain || r->ipcidr, "mrs: success without a set");
  return 0;
}

}  // namespace nimbra::fuzz
