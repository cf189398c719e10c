// The engine's idea of the current time: the system clock corrected by the
// offset that the NTP service measured. Everything that must agree with a
// remote clock (TLS checks, handshake time stamps) reads Now().
#pragma once

#include <chrono>
#include <cstdint>

namespace nimbra::ntp {

// The system clock plus the offset (the plain system clock while it is 0).
std::chrono::system_clock::time_point Now();
void SetOffset(std::chrono::nanoseconds d);
std::chrono::nanoseconds Offset();

namespace detail {
// Ownership of the offset by one service at a time, so that a stopped
// service can neither overwrite nor reset what its successor measured.
// Claiming resets the offset to 0 and makes the caller its only writer.
uint64_t ClaimOffset();
// Stores `d` when `owner` still owns the offset; false when superseded.
bool StoreOffsetAs(uint64_t owner, std::chrono::nanoseconds d);
// Resets the offset to 0 and gives it up, when `owner` still owns it.
void ReleaseOffset(uint64_t owner);
}  // namespace detail

}  // namespace nimbra::ntp
