#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (ASan + UBSan) and runs each for
# a while. Usage: fuzz/run.sh [seconds-per-target] [target ...]
# Installs nothing: needs clang-14, libclang-rt-14-dev and lld-14.
# Exit status 1 when any target crashed, leaked or hit a sanitizer report;
# the reproducer is left in build/fuzz/artifacts/.
set -euo pipefail

secs=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIMBRA_FUZZ_BUILD:-$root/build/fuzz}
jobs=${JOBS:-2}
all=(socks5 socks4 http rule config dns mrs uot mux aead_chunk ss2022 trojan vless vless_response sniff_http sniff_tls sniff_quic tun_packet vmess gun gun_server ssr snell xhttp vision vless_encryption tls_server tls_hello ech_config_list shadowtls simple_obfs anytls)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

# clang 14 cannot build libstdc++ 12's <expected> (fuzz/compat supplies one)
# and its function sanitizer emits prologue data that coroutine clones cannot
# carry, so the sanitizer flags are set here in full rather than through
# NIMBRA_SANITIZE.
san="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
  -DNIMBRA_FUZZ=ON -DNIMBRA_SANITIZE=OFF -DNIMBRA_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-isystem $root/fuzz/compat $san" -DCMAKE_C_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined -fuse-ld=lld" >/dev/null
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
