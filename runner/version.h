// The program's version resource. On Windows it is a resource of the
// executable; here it is compiled in, and read through VersionString.
#pragma once

#include <string_view>

namespace nimbra::runner {

inline constexpr std::string_view kVersionText = "5.1.1+20261127";

struct VersionEntry {
  std::string_view key, value;
};

// The string block "040904e4".
inline constexpr VersionEntry kVersionStrings[] = {
    {"CompanyName", "corvell"},
    {"FileDescription", "Tavrel"},
    {"FileVersion", "5.1.1+20261127"},
    {"InternalName", "corvell"},
    {"OriginalFilename", "Tavrel"},
    {"ProductName", "Tavrel"},
    {"ProductVersion", "5.1.1+20261127"},
};

// The value of a key, empty when the block has none.
constexpr std::string_view VersionString(std::string_view key) {
  for (const auto& e : kVersionStrings)
    if (e.key == key) return e.value;
  return {};
}

}  // namespace nimbra::runner
