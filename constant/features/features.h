// Start-up facts of the build and of the operating system, fixed once on
// first use and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace nimbra::constant::features {

// The kernel version (uname release "6.1.0-18-amd64" gives 6, 1, 0).
uint32_t OSVersionMajor();
uint32_t OSVersionMinor();
uint32_t OSVersionBuild();

// Processor levels the program was built for; empty where none applies.
// x86-64 micro-architecture level ("v1" .. "v4").
const std::string& BuildAmd64Level();
const std::string& BuildArmVersion();
const std::string& BuildMipsFloat();

struct OSVersion {
  uint32_t major = 0, minor = 0, build = 0;
};
// Parses a kernel release text; missing or malformed parts are 0.
OSVersion ParseOSRelease(const std::string& release);

}  // namespace nimbra::constant::features
