#!/usr/bin/env bash
# Prints every sanitizer report under a folder whole, and fails when there is
# one: a report fails the run even where the process that wrote it passed
# its test, or passed on a retry. Usage: scripts/sanitizer-reports.sh DIR
# The reports come from log_path=DIR/report in ASAN_OPTIONS, UBSAN_OPTIONS
# and TSAN_OPTIONS (the program's name and pid are appended to the name).
set -euo pipefail
dir=${1:?usage: sanitizer-reports.sh DIR}
found=0
shopt -s nullglob
for f in "$dir"/*; do
  [[ -s "$f" ]] || continue
  found=$((found + 1))
  echo "==== sanitizer report $f"
  cat "$f"
done
if ((found)); then
  echo "sanitizer-reports.sh: $found sanitizer reports in $dir (each shown whole above)"
  exit 1
fi
