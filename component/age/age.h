// Decryption of armored age payloads (X25519 identities), so that profiles
// and provider content may arrive encrypted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::age {

inline const ErrorKind ErrNoIdentities{"no identities specified"};
inline const ErrorKind ErrIncorrectIdentity{"no identity matched any of the recipients"};
inline const ErrorKind ErrMalformed{"malformed age data"};

// The begin line of the format's ASCII armor.
inline constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";

struct X25519Identity {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 32> pub{};
};

// Identities one per line ("AGE-SECRET-KEY-1..."); blank lines and lines
// starting with "#" are skipped.
Result<std::vector<X25519Identity>> ParseIdentities(std::string_view text);

// The plaintext of armored age data, or `payload` unchanged when it does not
// begin with the armor header. No partial plaintext is ever returned.
Result<std::string> DecryptBytes(std::string_view payload, const std::vector<std::string>& identity_texts);

}  // namespace nimbra::age
