// The compressed, prebuilt rule-set form: one zstd stream holding a magic,
// the behaviour, the entry count, skipped extra data and the finished set.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "constant/provider/provider.h"

namespace nimbra::rules::provider {

inline const ErrorKind ErrInvalidFormat{"invalid format"};
inline const ErrorKind ErrInvalidMrsMagic{"invalid MrsMagic bytes"};
inline const ErrorKind ErrInvalidBehavior{"invalid behavior"};
inline const ErrorKind ErrMrsTooLarge{"mrs content exceeds size ceiling"};

inline constexpr uint8_t kMrsMagic[4] = {'M', 'R', 'S', 1};
// Decompressed bytes accepted from one file; declared lengths beyond what is
// present fail as short reads. The reader keeps only the set body, which has
// a ceiling of its own (a few million entries fit well below it).
inline constexpr size_t kMrsCeiling = 1024u * 1024 * 1024;
inline constexpr size_t kMrsBodyCeiling = 64u * 1024 * 1024;

struct MrsContent {
  int64_t count = 0;
  std::shared_ptr<trie::DomainSet> domain;  // behaviour Domain
  std::shared_ptr<cidr::IpCidrSet> ipcidr;  // behaviour IPCIDR
};

// Reads `content` for a provider of `behavior` (Classical: "invalid format").
Result<MrsContent> ReadMrs(std::string_view content, constant::provider::RuleBehavior behavior);

// The writer that converters and tests use: the framing around a finished set.
Result<std::string> WriteMrs(constant::provider::RuleBehavior behavior, int64_t count, std::string_view extra,
                             std::string_view body);

}  // namespace nimbra::rules::provider
