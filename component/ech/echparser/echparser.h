// The ECHConfigList reader (ECH configuration version 0xfe0d). Input comes
// from profiles and DNS answers: every field is read within its entry's own
// length, and a malformed list is an error, never a read past its end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::ech::echparser {

inline constexpr uint16_t kVersion = 0xfe0d;

inline const ErrorKind ErrMalformedList{"tls: malformed ECHConfigList"};
inline const ErrorKind ErrMalformedConfig{"tls: malformed ECHConfig"};

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
};

struct ECHConfig {
  std::vector<uint8_t> raw;  // header and contents, as published
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// "tls: malformed ECHConfig, invalid <field> field".
Error EchConfigErr(std::string_view field = {});

struct Parsed {
  bool skip = false;  // another version: no record
  ECHConfig config;
};
// One entry from its start; `b` runs to the end of the list.
Result<Parsed> ParseECHConfig(std::span<const uint8_t> b);
// The records of version 0xfe0d in order (others skipped).
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> b);

}  // namespace nimbra::ech::echparser
