// UUIDs (RFC 4122 layouts): random ones for connection and request ids, and
// the mapping of any text to a UUID for user ids.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  bool IsNil() const;
  // The canonical 36-character lower-case form (8-4-4-4-12).
  std::string String() const;
  // The same form into out[0..36), for writers that must not allocate.
  void Format(char (&out)[36]) const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

// From the cryptographically secure random source; version 4, RFC 4122 variant.
UUID NewUUIDV4();
// For ids that must be unique but need not be secret (connections): a
// generator per thread seeded once from the secure source, so no system call
// per id. Version 4 layout.
UUID NewConnectionUUID();
// Name-based: SHA-1 over the namespace's 16 bytes and the name; version 5.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// The UUID spelled by `text` (32 hex digits or the hyphenated form, either
// optionally in braces or behind "urn:uuid:"), else nullopt.
std::optional<UUID> ParseUUID(std::string_view text);
// The UUID spelled by `text`, or NewUUIDV5 of the text under the nil namespace.
UUID UUIDMap(std::string_view text);

}  // namespace nimbra::utils
