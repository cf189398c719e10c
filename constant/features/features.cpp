/*
 * Reports the running kernel's version and the processor level the compiler was targeting. The
 * version getters share one record, filled from uname on the first call; the build getters pick
 * their text by preprocessor macros, so they describe the build and not the machine it runs on.
 */
#include "constant/features/features.h"

#include <sys/utsname.h>

#include <cctype>

namespace nimbra::constant::features {

OSVersion ParseOSRelease(const std::string& release) {
  OSVersion v;
  uint32_t* parts[] = {&v.major, &v.minor, &v.build};
  size_t i = 0;
  for (auto* p : parts) {
    if (i >= release.size() || !std::isdigit(static_cast<unsigned char>(release[i]))) break;
    uint64_t n = 0;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
      n = n * 10 + static_cast<uint64_t>(release[i] - '0');
      // Clamping after each digit keeps the next n * 10 + 9 within 64 bits, so a digit run of any
      // length ends at 4294967295 instead of wrapping.
      if (n > UINT32_MAX) n = UINT32_MAX;
      ++i;
    }
    *p = static_cast<uint32_t>(n);
    // Parts not reached keep their 0: "5.15" ends after minor, giving 5, 15, 0.
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return v;
}

namespace {
const OSVersion& Version() {
  static const OSVersion v = [] {
    utsname u{};
    // A failed uname is remembered too: the version then stays 0, 0, 0 for the life of the
    // process.
    if (uname(&u) != 0) return OSVersion{};
    return ParseOSRelease(u.release);
  }();
  return v;
}
}  // namespace

uint32_t OSVersionMajor() { return Version().major; }
uint32_t OSVersionMinor() { return Version().minor; }
uint32_t OSVersionBuild() { return Version().build; }

const std::string& BuildAmd64Level() {
#if defined(__x86_64__)
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
  static const std::string level = "v4";
#elif defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
  static const std::string level = "v3";
#elif defined(__SSE4_2__) && defined(__POPCNT__)
  static const std::string level = "v2";
#else
  static const std::string level = "v1";
#endif
#else
  static const std::string level;
#endif
  return level;
}

const std::string& BuildArmVersion() {
#if defined(__arm__) && defined(__ARM_ARCH)
  static const std::string v = std::to_string(__ARM_ARCH);
#else
  static const std::string v;
#endif
  return v;
}

const std::string& BuildMipsFloat() {
#if defined(__mips__) && defined(__mips_soft_float)
  static const std::string v = "softfloat";
#elif defined(__mips__)
  static const std::string v = "hardfloat";
#else
  static const std::string v;
#endif
  return v;
}

}  // namespace nimbra::constant::features
