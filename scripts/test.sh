#!/usr/bin/env bash
# Builds everything and runs every test. With CI=true (or SANITIZE=1) the build
# uses AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
if [[ "${CI:-}" == "true" || "${SANITIZE:-0}" == "1" ]]; then
  BUILD=${BUILD_DIR:-build/asan}
  SAN=ON
  TYPE=Debug
else
  BUILD=${BUILD_DIR:-build/test}
  SAN=OFF
  TYPE=RelWithDebInfo
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=$TYPE -DNIMBRA_SANITIZE=$SAN \
  -DNIMBRA_BENCH=ON -DNIMBRA_STRICT=${NIMBRA_STRICT:-ON}
cmake --build "$BUILD" -j "$JOBS"
# A test that fails is run once more; a pass on the second run still shows
# in the output, so flakes stay visible.
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300 --repeat until-pass:2 "$@"

# The parsers under libFuzzer for a bounded time (FUZZ_SECONDS per target; 0
# builds the targets only).
if [[ "${CI:-}" == "true" || -n "${FUZZ_SECONDS:-}" ]]; then
  JOBS=$JOBS bash fuzz/run.sh "${FUZZ_SECONDS:-20}"
fi
