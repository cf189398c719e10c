// Reading SOCKS5 addresses from a stream: shared by every protocol that
// carries its destination in the SOCKS form.
#pragma once

#include <cstdint>

#include "common/net/conn.h"
#include "common/socks5/addr.h"

namespace nimbra::socks5 {

inline const ErrorKind ErrShortBuffer{"short buffer"};

// Reads one address into buf (at least kMaxAddrLen bytes, else
// ErrShortBuffer before any read); the result is a view of buf's front.
Task<Result<AddrView>> ReadAddr(net::Conn& r, net::MutableBytes buf);
// Reads one address into an owned Addr.
Task<Result<Addr>> ReadAddr0(net::Conn& r);
Task<Result<uint8_t>> ReadByte(net::Conn& r);

}  // namespace nimbra::socks5
