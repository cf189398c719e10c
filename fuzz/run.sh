#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (ASan + UBSan) and runs each for
# a while. Usage: fuzz/run.sh [seconds-per-target] [target ...]
# Installs nothing: needs clang-14 and libclang-rt-14-dev. NIMBRA_WERROR=ON
# (scripts/test.sh sets it in CI) fails the build on a warning in our sources.
# Exit status 1 when any target crashed, leaked or hit a sanitizer report;
# the reproducer is left in build/fuzz/artifacts/.
#
# The targets are the ones fuzz/CMakeLists.txt lists. Without targets named
# on the command line a run takes a share of them in rotation (FUZZ_ROTATION
# shares, 4 by default, picked by the commit count, so every target comes
# round within that many commits) and every target whose code changed in the
# last FUZZ_ROTATION commits or in the work tree. FUZZ_ROTATION=1, or a clone
# without that much history, fuzzes all of them.
set -euo pipefail

secs=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIMBRA_FUZZ_BUILD:-$root/build/fuzz}
jobs=${JOBS:-2}
rotation=${FUZZ_ROTATION:-4}

# clang 14 cannot build libstdc++ 12's <expected> (fuzz/compat supplies one)
# and its function sanitizer emits prologue data that coroutine clones cannot
# carry, so the sanitizer flags are set here in full rather than through
# NIMBRA_SANITIZE. Line tables (-g1) are all the reports need; sources
# compile in batches as in the sanitizer build (NIMBRA_UNITY). -O1 compiles
# in twice the time of -O0 but runs a target 3 to 20 times as often.
san="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" \
  -DNIMBRA_FUZZ=ON -DNIMBRA_SANITIZE=OFF -DNIMBRA_BENCH=OFF -DNIMBRA_UNITY=${NIMBRA_UNITY:-ON} \
  -DNIMBRA_WERROR=${NIMBRA_WERROR:-OFF} \
  -DCMAKE_CXX_FLAGS="-isystem $root/fuzz/compat $san" -DCMAKE_C_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

# Each line: a target and the files and folders (ending in "/") its code
# lives in.
declare -A paths=()
all=()
while read -r name where; do
  all+=("$name")
  paths[$name]="$where fuzz/corpus/$name/ fuzz/dict/$name.dict"
done <"$build/fuzz/fuzz_targets.txt"

# true when a changed file is one of the paths or lies in one of the folders
touches() {
  local p f
  for p in $1; do
    while IFS= read -r f; do
      if [[ $p == */ ]]; then [[ $f == "$p"* ]] && return 0; else [[ $f == "$p" ]] && return 0; fi
    done <<<"$changed"
  done
  return 1
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  count=$(git -C "$root" rev-list --count HEAD 2>/dev/null || echo 0)
  if [ "$rotation" -le 1 ] || [ "$count" -le "$rotation" ] ||
     ! changed=$(git -C "$root" diff --name-only "HEAD~$rotation" -- 2>/dev/null); then
    targets=("${all[@]}")
  else
    share=$((count % rotation))
    for i in "${!all[@]}"; do
      t=${all[$i]}
      if (( i % rotation == share )) || touches "${paths[$t]}"; then targets+=("$t"); fi
    done
    echo "fuzzing ${#targets[@]} of ${#all[@]} targets: share $share of $rotation and those changed since HEAD~$rotation"
  fi
fi
for t in "${targets[@]}"; do
  [ -n "${paths[$t]:-}" ] || { echo "unknown fuzz target: $t (see fuzz/CMakeLists.txt)"; exit 2; }
done

fuzzers=()
for t in "${targets[@]}"; do fuzzers+=("fuzz_$t"); done
cmake --build "$build" --target "${fuzzers[@]}" -j "$jobs"
[ "$secs" = 0 ] && exit 0

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
mkdir -p "$build/artifacts" "$build/logs"
# Targets run $jobs at a time; each reports in its own file, printed in order.
fuzz_one() {
  local t=$1 work="$build/corpus/$1" log="$build/logs/$1.log" rc runs cov art
  mkdir -p "$work"
  # New inputs go to the work corpus; the seeds in the tree stay as they are.
  local dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  set +e
  "$build/fuzz/fuzz_$t" "$work" "$root/fuzz/corpus/$t" "${dict[@]}" \
    -max_total_time="$secs" -rss_limit_mb=2048 -timeout=25 -max_len=65536 \
    -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ $rc -eq 0 ] && ! grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    printf '%-8s ok     %8s runs  cov %s\n' "$t" "${runs:-?}" "${cov:-?}" >"$build/logs/$t.result"
  else
    art=$(ls -t "$build/artifacts/$t-"* 2>/dev/null | head -1 || true)
    printf '%-8s FAILED (exit %d) %s  log %s\n' "$t" "$rc" "${art:-}" "$log" >"$build/logs/$t.result"
  fi
}
for t in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
  rm -f "$build/logs/$t.result"
  fuzz_one "$t" &
done
wait
failed=0
for t in "${targets[@]}"; do
  cat "$build/logs/$t.result" 2>/dev/null || { echo "$t: no result"; failed=1; continue; }
  grep -q ' FAILED ' "$build/logs/$t.result" && failed=1
done
exit $failed
