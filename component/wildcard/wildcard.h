// Glob matching for host and process names: "*" is any run of bytes (dots
// included, possibly empty), "?" exactly one byte; everything else matches
// itself, case-sensitively.
#pragma once

#include <string_view>

namespace nimbra::wildcard {

bool Match(std::string_view pattern, std::string_view text);

}  // namespace nimbra::wildcard
