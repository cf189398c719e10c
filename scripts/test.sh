#!/usr/bin/env bash
# Builds everything and runs every test. With CI=true (or SANITIZE=1) the build
# uses AddressSanitizer and UndefinedBehaviorSanitizer. With CI=true a compiler
# warning in the tree's sources fails the build, here, in the fuzz build and
# in the release check (NIMBRA_WERROR, docs/ARCHITECTURE.md, "Build");
# elsewhere it is shown only.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage's wall time, and the run's so far, in one line when it ends.
run_start=$(date +%s)
stage_start=$run_start
mmss() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
stage() {
  local now
  now=$(date +%s)
  echo "test.sh: stage $1 took $(mmss $((now - stage_start))) (run $(mmss $((now - run_start))))"
  stage_start=$now
}
bash scripts/install-deps.sh
stage deps

JOBS=${JOBS:-$(nproc)}
# The sanitizer build carries line tables only (-g1) without columns: enough
# for the sanitizers' stack traces, and far less for the compiler and linker
# to write (g++ 12 spends a quarter of such a compile on column locations).
# Benchmarks are built in the release configuration only. The sanitizer
# build compiles sources in batches (NIMBRA_UNITY, docs/ARCHITECTURE.md,
# "Build"), which roughly halves its compile time.
if [[ "${CI:-}" == "true" || "${SANITIZE:-0}" == "1" ]]; then
  BUILD=${BUILD_DIR:-build/asan}
  SAN=ON
  TYPE=Debug
  BENCH=${NIMBRA_BENCH:-OFF}
  UNITY=${NIMBRA_UNITY:-ON}
  EXTRA=("-DCMAKE_CXX_FLAGS_DEBUG=-g1 -gno-column-info" "-DCMAKE_C_FLAGS_DEBUG=-g1 -gno-column-info")
else
  BUILD=${BUILD_DIR:-build/test}
  SAN=OFF
  TYPE=RelWithDebInfo
  BENCH=${NIMBRA_BENCH:-ON}
  UNITY=${NIMBRA_UNITY:-OFF}
  EXTRA=()
fi

if [[ "${CI:-}" == "true" ]]; then
  export NIMBRA_WERROR=${NIMBRA_WERROR:-ON}
else
  export NIMBRA_WERROR=${NIMBRA_WERROR:-OFF}
fi

ASAN=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
UBSAN=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

configure() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=$TYPE -DNIMBRA_SANITIZE=$SAN \
    -DNIMBRA_BENCH=$BENCH -DNIMBRA_STRICT=${NIMBRA_STRICT:-ON} -DNIMBRA_WERROR=$NIMBRA_WERROR \
    -DNIMBRA_UNITY=$1 "${EXTRA[@]}"
}
configure $UNITY
# A using-directive or a name that only clashes once two sources share a
# batch breaks the batched build alone (scripts/check-unity.py catches most
# such pairs): the build then goes again source by source, slower but sound.
if ! cmake --build "$BUILD" -j "$JOBS"; then
  [[ "$UNITY" == "ON" ]] || exit 1
  echo "test.sh: the batched build failed (see above); building source by source" >&2
  configure OFF
  cmake --build "$BUILD" -j "$JOBS"
fi
stage build
# The release configuration warns where the builds above do not (g++ -O3):
# with CI=true the sources that have warned there are compiled in it with
# warnings as errors (scripts/release-check.sh; RELEASE_CHECK=all builds the
# whole core that way, RELEASE_CHECK=off skips it).
if [[ "${CI:-}" == "true" && "${RELEASE_CHECK:-files}" != "off" ]]; then
  JOBS=$JOBS bash scripts/release-check.sh
  stage release-check
fi
FUZZ=0
if [[ "${CI:-}" == "true" || -n "${FUZZ_SECONDS:-}" ]]; then FUZZ=1; fi
# The ThreadSanitizer stage (CI=true; TSAN=0 leaves it out, TSAN=1 adds it
# elsewhere): a share of the end-to-end suites, in rotation by the commit
# count (TSAN_ROTATION shares, scripts/e2e-rotation.py), against a core
# built with -fsanitize=thread (scripts/tsan.sh; TSAN_TARGETS, the core
# alone). `bash scripts/tsan.sh -L e2e` is the whole sweep, by hand.
TSAN=${TSAN:-$([[ "${CI:-}" == "true" ]] && echo 1 || echo 0)}
TSAN_BUILD=${TSAN_BUILD_DIR:-build/tsan}
export TSAN_TARGETS=${TSAN_TARGETS:-NimbraCore}
# Each of the two stages costs 15 to 30 minutes of one core (a build of its
# own, then its runs), and on two cores the tests leave little idle: both
# beside the build and the tests would not fit the run's time. With fewer
# than four jobs (ALTERNATE=auto; 1 always, 0 never) a run takes one of them,
# the ThreadSanitizer stage on an even commit count and the fuzz stage on an
# odd one, and each one's rotation then advances by one every two runs
# (`turn`, half the count).
count=$(git rev-list --count HEAD 2>/dev/null || echo 0)
turn=$count
ALTERNATE=${ALTERNATE:-auto}
if [[ "$ALTERNATE" == auto ]]; then ALTERNATE=$((JOBS < 4 ? 1 : 0)); fi
if [[ "$ALTERNATE" == 1 && "$TSAN" == 1 && "$FUZZ" == 1 ]]; then
  if ((count % 2)); then TSAN=0; else FUZZ=0; fi
  turn=$((count / 2))
  echo "test.sh: commit $count: this run's turn goes to the $( ((TSAN)) && echo ThreadSanitizer || echo fuzz) stage"
fi

# The end-to-end suites spend much of their time waiting on sockets, peers
# and timers: the clang build of the fuzz targets and the ThreadSanitizer
# build run beside them at a low priority (FUZZ_BUILD_JOBS jobs, half of
# JOBS when both run, else JOBS; TSAN_BUILD_JOBS, JOBS) and take the cycles
# they leave. The ThreadSanitizer build comes first among the two (nice 10
# against 19): its suites run next, and the fuzz build goes on beside them.
# What a build has not finished when its turn comes goes on with every job
# (ninja takes up where it stopped). Each has a session of its own so that
# a failing run can stop it whole. FUZZ_OVERLAP=0 builds each in its turn
# instead.
declare -A beside=()
beside_log() { echo "$BUILD/$1-build.log"; }
start_beside() {
  local name=$1 level=$2
  shift 2
  [[ "${FUZZ_OVERLAP:-1}" == 1 ]] || return 0
  # A session of its own is also a scheduler group of its own where the
  # kernel groups by session (autogroup), weighed against the tests' group
  # as an equal whatever a process's nice: the group's nice is set too.
  setsid bash -c 'echo "$1" >/proc/self/autogroup 2>/dev/null; shift; exec nice -n "$0" env "$@"' \
    "$level" "$level" "$@" >"$(beside_log "$name")" 2>&1 &
  beside[$name]=$!
}
# A build that failed beside fails again in its turn with its message; one
# whose compiler was killed (memory or disk the tests held) goes through.
stop_beside() {
  local pid=${beside[$1]:-}
  [[ -n "$pid" ]] || return 0
  kill -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "beside[$1]"
  echo "test.sh: the $1 build beside the tests got this far:" >&2
  tail -n 3 "$(beside_log "$1")" >&2
}
stop_all_beside() {
  local name
  for name in "${!beside[@]}"; do kill -- "-${beside[$name]}" 2>/dev/null || true; done
}
trap stop_all_beside EXIT
fuzz_build=(FUZZ_TURN=$turn bash fuzz/run.sh 0)
# Built only: a pattern that names no test.
tsan_build=(BUILD_DIR=$TSAN_BUILD bash scripts/tsan.sh -R '^$' --no-tests=ignore)
if [[ "$FUZZ" == 1 ]]; then start_beside fuzz 19 JOBS=${FUZZ_BUILD_JOBS:-$(( JOBS > 1 && TSAN ? JOBS / 2 : JOBS ))} "${fuzz_build[@]}"; fi
if [[ "$TSAN" == 1 ]]; then start_beside tsan 10 JOBS=${TSAN_BUILD_JOBS:-$JOBS} "${tsan_build[@]}"; fi

# A test that fails is run once more, for timing alone: a pass on the second
# run still shows in the output, so flakes stay visible. A sanitizer report
# is no flake: every one goes to a file of its own under the reports folder
# (log_path; the program's name and pid are appended), from each test
# program and from every process an end-to-end suite starts, and any one
# there fails the run, however its test ended, each printed whole.
reports="$BUILD/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
reports=$(cd "$reports" && pwd)
# A process that matched a leak suppression would write the table of them
# to its file at exit: not a report, so not written.
log="log_path=$reports/report:log_exe_name=1:print_suppressions=0"
# The tests wait far more than they compute (on two cores, JOBS at a time
# kept them busy 40% of the time): TEST_JOBS, twice JOBS, run at once.
TEST_JOBS=${TEST_JOBS:-$((2 * JOBS))}
status=0
ASAN_OPTIONS="$ASAN:$log" UBSAN_OPTIONS="$UBSAN:$log" \
  ctest --test-dir "$BUILD" --output-on-failure -j "$TEST_JOBS" --timeout 300 --repeat until-pass:2 "$@" || status=$?
bash scripts/sanitizer-reports.sh "$reports" || status=1
stage tests
if ((status)); then exit "$status"; fi

if [[ "$TSAN" == 1 ]]; then
  stop_beside tsan
  env JOBS=$JOBS "${tsan_build[@]}"
  stage tsan-build
  # Its suites wait as the others do: the fuzz build goes on beside them,
  # now with every job.
  if [[ -n "${beside[fuzz]:-}" ]]; then
    stop_beside fuzz
    start_beside fuzz 19 JOBS=$JOBS "${fuzz_build[@]}"
  fi
  shares=${TSAN_ROTATION:-6}
  pattern=$(python3 scripts/e2e-rotation.py "$BUILD" "$shares" "$turn")
  echo "test.sh: ThreadSanitizer: share $((turn % shares)) of $shares: $pattern"
  BUILD_DIR=$TSAN_BUILD JOBS=$TEST_JOBS bash scripts/tsan.sh -R "$pattern" || status=1
  stage tsan
fi

# The parsers under libFuzzer for a bounded time (FUZZ_SECONDS per target,
# 60 by default; 0 builds the targets only). A run takes one share of eight
# in rotation plus at most half as many changed ones (fuzz/run.sh), so every
# target has a minute's turn every eight turns: 8 to 12 minutes of one core.
if [[ "$FUZZ" == 1 ]]; then
  stop_beside fuzz
  df -h "$BUILD" >&2 || true
  ASAN_OPTIONS="$ASAN" UBSAN_OPTIONS="$UBSAN" JOBS=$JOBS FUZZ_TURN=$turn bash fuzz/run.sh "${FUZZ_SECONDS:-60}" || status=1
  stage fuzz
fi
exit "$status"
