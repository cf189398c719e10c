#!/bin/sh
# Regenerates the generator constants and the expected tables with the
# installed Go and checks both against ours; exits 77 (skipped) without Go.
# Usage: check_with_go.sh <testdata dir> <work dir> <test binary>
set -e
command -v go >/dev/null 2>&1 || { echo "go not installed: skipped"; exit 77; }
src=$1 work=$2 bin=$3
mkdir -p "$work"
export GO111MODULE=off GOCACHE="$work/gocache" GOPROXY=off
(cd "$src/cooked" && go run main.go) > "$work/cooked.inc"
cmp "$work/cooked.inc" "$src/../obfs/cooked.inc"
(cd "$src/tables" && go run main.go) > "$work/tables.txt"
SUDOKU_TABLES="$work/tables.txt" exec "$bin" --gtest_filter=SudokuTable.MatchesReferenceGenerator
