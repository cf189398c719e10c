#!/usr/bin/env bash
# Compiles sources in the release configuration of scripts/run.sh (-O3) with
# warnings as errors. g++ 12 at -O3 inlines and unrolls further than the
# builds of scripts/test.sh (-O0 with the sanitizers, -O2) and reports what
# they never see, also inside standard headers our code reaches. A whole
# release build costs about as much again as the rest of CI, so CI compiles
# only the sources of scripts/release-check.txt, those that have warned
# there (about a minute); RELEASE_CHECK=all builds the whole core, as a
# release of the tree should before it ships.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${RELEASE_BUILD_DIR:-build/release-check}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRA_BENCH=OFF -DNIMBRA_WERROR=ON >/dev/null
if [[ "${RELEASE_CHECK:-files}" == "all" ]]; then
  exec cmake --build "$BUILD" --target NimbraCore -j "$JOBS"
fi
# A source's object is <folder>/CMakeFiles/<target>.dir/<rest>.o, where
# <folder>/<rest> is its path in the tree.
mapfile -t sources < <(grep -v -e '^#' -e '^[[:space:]]*$' scripts/release-check.txt)
mapfile -t objects < <(ninja -C "$BUILD" -t targets all | cut -d: -f1 | grep '/CMakeFiles/.*\.cpp\.o$' |
  awk -v list="${sources[*]}" 'BEGIN { n = split(list, s, " "); for (i = 1; i <= n; i++) want[s[i]] = 1 }
    { split($0, a, "/CMakeFiles/"); rest = a[2]; sub(/^[^/]*\.dir\//, "", rest); sub(/\.o$/, "", rest);
      if ((a[1] "/" rest) in want) { print; found[a[1] "/" rest] = 1 } }
    END { for (k in want) if (!(k in found)) { print "release-check: no object for " k > "/dev/stderr"; exit 1 } }')
ninja -C "$BUILD" -j "$JOBS" "${objects[@]}"
