// The tunnel's gate status and routing mode, with the mode's text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace nimbra::tunnel {

enum class TunnelStatus : int32_t { Suspend = 0, Inner = 1, Running = 2 };

enum class TunnelMode : int32_t { Global = 0, Rule = 1, Direct = 2 };

// "global", "rule", "direct"; any other value "Unknown".
std::string_view ToString(TunnelMode m);
// Case-insensitive; an unknown word fails with constant's "invalid mode" and
// leaves `out` unchanged.
Result<> UnmarshalText(std::string_view text, TunnelMode& out);
inline std::string MarshalText(TunnelMode m) { return std::string(ToString(m)); }

}  // namespace nimbra::tunnel
