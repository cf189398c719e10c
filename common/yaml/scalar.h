// Number texts shared by the YAML reader and the option decoders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace nimbra::yaml {

// Integers with an optional sign and a base taken from the prefix: "0x"/"0X"
// hexadecimal, "0o"/"0O" or a bare leading "0" octal, "0b"/"0B" binary, else
// decimal; underscores are allowed between digits only after a prefix. The
// value must fit `bits` (8..64). Errors read like
//   parsing "70000": value out of range
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);  // no sign accepted

// Decimal or exponent notation (also "inf", "infinity", "nan" in any case, with
// an optional sign). With float32 the value is read at single precision.
Result<double> ParseFloat(std::string_view s, bool float32 = false);

// Exponent notation with an upper-case E, the fewest digits that read back to
// the same value, and at least two exponent digits: 1.5 -> "1.5E+00",
// 100 -> "1E+02"; "+Inf", "-Inf", "NaN" for the special values.
std::string FormatFloatE(double v, bool float32 = false);

// Standard Base64 with "=" padding (RFC 4648, section 4).
Result<std::string> DecodeBase64(std::string_view s);

}  // namespace nimbra::yaml
