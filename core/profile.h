// The profile reader: the file as it stands, or its plaintext when the
// desktop program wrote it encrypted (0x00 "QZE1", a 12-byte nonce, then the
// AES-256-GCM ciphertext with its 16-byte tag, no additional data).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace nimbra::core {

inline const ErrorKind ErrLocalKeyNotInitialized{"local key not initialized"};
inline const ErrorKind ErrBodyTooShort{"body too short"};
inline const ErrorKind ErrMessageAuthentication{"cipher: message authentication failed"};

using ProfileKey = std::optional<std::array<uint8_t, 32>>;

// Whether the bytes begin with the encrypted-profile magic.
bool IsEncoded(std::string_view bytes);
// The plaintext of an encrypted profile; any other bytes unchanged.
Result<std::string> DecodeIfNeeded(std::string bytes, const ProfileKey& key);
// Reads the whole file at `path` (used unchanged) and decodes it; with
// `no_follow` a symbolic link as the last component is refused.
Result<std::string> ReadProfile(const std::string& path, const ProfileKey& key, bool no_follow = false);

}  // namespace nimbra::core
