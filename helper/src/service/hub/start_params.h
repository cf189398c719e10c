// The body of the "start" route: {"arg": "<port>"} (or ["<port>"]).
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace nimbra::helper {

// The text of "arg", or the decoder's description of what is wrong.
Result<std::string> DecodeStartParams(std::string_view body);

}  // namespace nimbra::helper
