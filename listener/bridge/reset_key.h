// The key QUIC servers derive their stateless reset tokens from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "constant/path.h"

namespace nimbra::bridge {

// The name of the key's file in the home directory.
using constant::kQuicResetKeyFile;

// A token is a function of this key and a connection ID, so a server that
// restarted and lost its connections can still end them at once with a
// reset its clients recognise, where a fresh random key would leave them
// waiting for their idle timeout. The key is therefore kept in the home
// directory (owner-only), made on first use, and shared by every QUIC
// server of the process; it is never sent or logged. When the file cannot
// be read or written the process keeps one random key of its own, so a
// restart then behaves as before.
std::vector<uint8_t> QuicResetKey();

// The same for a given home directory (tests).
std::vector<uint8_t> QuicResetKeyIn(const std::string& home);

}  // namespace nimbra::bridge
