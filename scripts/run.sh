#!/usr/bin/env bash
# Installs, builds and starts the core with the driver on the request channel.
# The core serves the mixed proxy of its built-in default profile on
# 127.0.0.1:7890 (or the profile given with --profile) until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRA_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target NimbraCore -j "$(nproc)"
HOME_DIR=${NIMBRA_HOME:-$HOME/.config/kestrum}
mkdir -p "$HOME_DIR"
[[ -f "$HOME_DIR/config.yaml" ]] || cp tools/default.yaml "$HOME_DIR/config.yaml"
exec python3 tools/driver.py --core "$BUILD/core/NimbraCore" --home "$HOME_DIR" "$@"
