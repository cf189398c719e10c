// The client side of SNTP (RFC 4330) over a UDP association.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/task/context.h"

namespace nimbra::ntp {

using SysTime = std::chrono::system_clock::time_point;

inline constexpr size_t kPacketSize = 48;

// A UDP association to a time server: where datagrams go and how.
struct UdpAssociation {
  net::PacketConnPtr conn;
  net::AddrPort peer;
};

struct QueryResult {
  SysTime time;                   // the server's transmit time of its answer
  std::chrono::nanoseconds offset;  // positive when the server is ahead
};

// 64-bit NTP time stamps (seconds since 1900, 32.32 fixed point), with the
// era rule of RFC 4330 section 3 for dates past 2036.
uint64_t ToNtpTime(SysTime t);
SysTime FromNtpTime(uint64_t ntp);

// One exchange: sends a client request, waits up to `timeout` (or until
// `ctx` ends) for the matching answer from the peer and checks it.
Task<Result<QueryResult>> Query(const task::Context& ctx, const UdpAssociation& assoc,
                                std::chrono::nanoseconds timeout);

}  // namespace nimbra::ntp
