// The keys QUIC servers derive their stateless reset tokens from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/addr.h"
#include "constant/path.h"

namespace nimbra::bridge {

// The name of the key's file in the home directory.
using constant::kQuicResetKeyFile;

// A token is a function of a server's key and a connection ID, so a server
// that restarted and lost its connections can still end them at once with a
// reset its clients recognise, where a fresh random key would leave them
// waiting for their idle timeout. The home's key is therefore kept in the
// home directory (owner-only), made on first use and never sent or logged.
// When the file cannot be read or written the process keeps one random key
// of its own, so a restart then behaves as before.
std::vector<uint8_t> QuicResetKey();

// The same for a given home directory (tests).
std::vector<uint8_t> QuicResetKeyIn(const std::string& home);

// The key of one QUIC server: the home's key bound to what names that
// server across restarts, its kind and the address it listens on. A server
// answers an unknown connection ID with a reset; were the key shared, any
// other server of the home (or a second process on it) asked about a live
// connection's ID would hand out that connection's token.
std::vector<uint8_t> QuicServerResetKey(std::string_view kind, const net::Addr& local);

// The derivation itself, from a home's key.
std::vector<uint8_t> QuicServerResetKey(const std::vector<uint8_t>& home_key, std::string_view kind,
                                        const net::Addr& local);

}  // namespace nimbra::bridge
