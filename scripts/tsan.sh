#!/usr/bin/env bash
# Builds the tree with ThreadSanitizer (NIMBRA_TSAN) and runs its tests:
#   bash scripts/tsan.sh [ctest arguments...]      e.g. -L e2e, -R 'Quic|Xhttp'
# BUILD_DIR (build/tsan) is the build folder, JOBS the build's and the
# tests' parallelism; TSAN_TARGETS (space-separated, e.g. "NimbraCore
# tests_core") builds only those targets, and the tests whose programs that
# leaves unbuilt are not run. A race report fails the run even where the
# process that printed it passed its test: every report goes to a file under
# $BUILD/tsan-reports, and each non-empty one is printed whole at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD_DIR:-build/tsan}
if [[ "${CI:-}" == "true" ]]; then
  NIMBRA_WERROR=${NIMBRA_WERROR:-ON}
else
  NIMBRA_WERROR=${NIMBRA_WERROR:-OFF}
fi

# -O1 with line tables: TSan at -O0 runs the e2e suites several times
# slower still, and -O2 costs a third more compile for little run time.
# Asserts stay on (a Debug build type). Sources compile in batches
# (NIMBRA_UNITY) as in the AddressSanitizer build.
configure() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBRA_TSAN=ON -DNIMBRA_SANITIZE=OFF \
    -DNIMBRA_BENCH=OFF -DNIMBRA_STRICT=${NIMBRA_STRICT:-ON} -DNIMBRA_WERROR=$NIMBRA_WERROR -DNIMBRA_UNITY=$1 \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1 -gno-column-info" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1 -gno-column-info"
}
targets=()
if [[ -n "${TSAN_TARGETS:-}" ]]; then
  read -r -a named <<<"$TSAN_TARGETS"
  for t in "${named[@]}"; do targets+=(--target "$t"); done
fi
UNITY=${NIMBRA_UNITY:-ON}
configure "$UNITY"
# As in scripts/test.sh: a batch that fails to compile where its sources
# alone would not sends the build through source by source.
if ! cmake --build "$BUILD" -j "$JOBS" "${targets[@]}"; then
  [[ "$UNITY" == "ON" ]] || exit 1
  echo "tsan.sh: the batched build failed (see above); building source by source" >&2
  configure OFF
  cmake --build "$BUILD" -j "$JOBS" "${targets[@]}"
fi

# A subset build leaves tests without their program (a test binary, or the
# core an e2e suite is given): CTest is told to pass over them, by name, in
# the build's CTestCustom.cmake, which it reads at every run.
custom="$BUILD/CTestCustom.cmake"
if [[ -n "${TSAN_TARGETS:-}" ]]; then
  ctest --test-dir "$BUILD" --show-only=json-v1 | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
skip = []
for t in json.load(sys.stdin)["tests"]:
    paths = [a for a in t.get("command", []) if os.path.isabs(a) and os.path.realpath(a).startswith(build + os.sep)]
    if not t.get("command") or any(not os.path.exists(p) for p in paths):
        skip.append(t["name"])
print("# written by scripts/tsan.sh: tests whose program TSAN_TARGETS left unbuilt")
print("set(CTEST_CUSTOM_TESTS_IGNORE %s)" % " ".join("\"%s\"" % n for n in skip))
' "$BUILD" >"$custom"
  echo "tsan.sh: TSAN_TARGETS leaves $(grep -o '"[^"]*"' "$custom" | wc -l) tests unbuilt; they are not run" >&2
else
  rm -f "$custom"
fi

reports="$BUILD/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
reports=$(realpath "$reports")
# halt_on_error=0: a process goes on after a report, so one run shows every
# race of a suite; the process still exits 66 at its end. A report file is
# named by its program and process (tsan.NimbraCore.1234). The suppressions
# name only code that is not ours, each with its reason.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:history_size=4:log_exe_name=1:suppressions=$PWD/scripts/tsan.supp:log_path=$reports/tsan}

# The bulk transfers of the integrity suite: 8 MiB each way, not 32. Each
# pair still moves hundreds of records both ways through every stage.
export NIMBRA_E2E_BULK_MIB=${NIMBRA_E2E_BULK_MIB:-8}

status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" "$@" || status=$?

found=0
for f in "$reports"/*; do
  [[ -s "$f" ]] || continue
  found=$((found + 1))
  echo "==== $f" >&2
  cat "$f" >&2
done
if ((found)); then
  echo "tsan.sh: $found processes reported races ($reports)" >&2
  exit 1
fi
exit "$status"
