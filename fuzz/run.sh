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
# shares, 8 by default, picked by FUZZ_TURN, else the commit count, so every
# target comes round within that many turns) and, up to half a share's size
# more (FUZZ_CHANGED), targets whose code changed in the last FUZZ_ROTATION
# commits or in the work tree (a change deep in common/ touches nearly all of
# them; the cap keeps a run's length bounded, and the ones left out come
# round in the next runs). FUZZ_ROTATION=1, or a clone without that much
# history, fuzzes all of them.
# A run's length: about 1.5 x (targets / FUZZ_ROTATION) x seconds / JOBS.
set -euo pipefail

secs=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIMBRA_FUZZ_BUILD:-$root/build/fuzz}
jobs=${JOBS:-2}
rotation=${FUZZ_ROTATION:-8}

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
  paths[$name]="$where fuzz/corpus/$name/ fuzz/regressions/$name/ fuzz/dict/$name.dict fuzz/options/$name.options"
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
    share=$(( ${FUZZ_TURN:-$count} % rotation))
    size=$(( (${#all[@]} + rotation - 1) / rotation ))
    cap=${FUZZ_CHANGED:-$(( (size + 1) / 2 ))}
    extra=()
    for i in "${!all[@]}"; do
      if (( i % rotation == share )); then targets+=("${all[$i]}"); fi
    done
    # The changed ones, starting past this share so that the runs in turn
    # take different ones when more changed than a share holds.
    for k in "${!all[@]}"; do
      i=$(( (k + share * size) % ${#all[@]} ))
      t=${all[$i]}
      (( i % rotation == share )) && continue
      (( ${#extra[@]} >= cap )) && break
      if touches "${paths[$t]}"; then extra+=("$t"); fi
    done
    targets+=("${extra[@]}")
    echo "fuzzing ${#targets[@]} of ${#all[@]} targets: share $share of $rotation and ${#extra[@]} changed since HEAD~$rotation"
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
# Per-target libFuzzer flags (fuzz/options/<target>.options, one a line,
# "#" comments) come after the defaults and so override them: -max_len for
# the readers whose faults need long inputs, for one. A short default keeps
# the rest from spending their turn on 64 KiB inputs.
options() {
  local f="$root/fuzz/options/$1.options"
  [ -f "$f" ] && sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$f"
  return 0
}
# Targets run $jobs at a time; each reports in its own file, printed in order.
fuzz_one() {
  local t=$1 work="$build/corpus/$1" log="$build/logs/$1.log" rc runs cov ft rate art
  mkdir -p "$work"
  # New inputs go to the work corpus; the seeds and the reproducers in the
  # tree stay as they are (libFuzzer writes to the first folder only).
  local dict=() seeds=("$root/fuzz/corpus/$t") opts=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  [ -d "$root/fuzz/regressions/$t" ] && seeds+=("$root/fuzz/regressions/$t")
  mapfile -t opts < <(options "$t")
  set +e
  "$build/fuzz/fuzz_$t" "$work" "${seeds[@]}" "${dict[@]}" \
    -max_total_time="$secs" -rss_limit_mb=2048 -timeout=25 -max_len=4096 \
    -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 "${opts[@]}" >"$log" 2>&1
  rc=$?
  set -e
  # Executions, their rate and the coverage reached (edges, features), so
  # a target that stalls or crawls shows in the summary.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ $rc -eq 0 ] && ! grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    # Below 200 a second a turn explores little: marked, not failed.
    local state=ok
    [ -n "$rate" ] && [ "$rate" -lt 200 ] && state=slow
    printf '%-26s %-6s %9s runs %6s/s  cov %6s  ft %6s\n' "$t" "$state" "${runs:-?}" "${rate:-?}" "${cov:-?}" \
      "${ft:-?}" >"$build/logs/$t.result"
  else
    art=$(ls -t "$build/artifacts/$t-"* 2>/dev/null | head -1 || true)
    printf '%-26s FAILED (exit %d) %s  log %s (keep the input in fuzz/regressions/%s/)\n' \
      "$t" "$rc" "${art:-}" "$log" "$t" >"$build/logs/$t.result"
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
