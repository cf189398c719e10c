// Bandwidth texts ("100 Mbps", "10 MBps", a bare "100" meaning Mbps) turned
// into bytes per second.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/errors/error.h"

namespace nimbra::utils {

inline const ErrorKind ErrInvalidBandwidth{"invalid bandwidth"};

// The empty text is 0. Otherwise a decimal number, optional blanks, an
// optional decimal prefix K, M, G or T and "Bps" (bytes) or "bps" (bits,
// divided by 8, rounding down). A text of any other form, a negative number
// and a rate beyond 64 bits are ErrInvalidBandwidth.
Result<uint64_t> StringToBps(std::string_view text);

}  // namespace nimbra::utils
