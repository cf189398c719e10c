// libFuzzer's entry point, bound at compile time to one target of targets.h.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return nimbra::fuzz::NIMBRA_FUZZ_ENTRY(data, size);
}
