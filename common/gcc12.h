// g++ 12 at -O3 inlines a vector's or a string's copy and then reports it as
// overflowing or over-reading (-Wstringop-overflow, -Wstringop-overread,
// -Warray-bounds, -Wrestrict, all inside the standard headers) where its
// range analysis has lost a size it knew: GCC bugs 105329 and 105651 and
// their kin, fixed in later releases. NIMBRA_GCC12_O3_BEGIN / _END silence
// those four around the code a warning names, for g++ 12 alone, so that a
// real finding of the same kind still shows with every other compiler.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define NIMBRA_GCC12_O3_BEGIN                                     \
  _Pragma("GCC diagnostic push")                                  \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")       \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"")       \
  _Pragma("GCC diagnostic ignored \"-Warray-bounds\"")            \
  _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define NIMBRA_GCC12_O3_END _Pragma("GCC diagnostic pop")
#else
#define NIMBRA_GCC12_O3_BEGIN
#define NIMBRA_GCC12_O3_END
#endif
