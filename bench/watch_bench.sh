#!/usr/bin/env bash
# Watcher benchmark, run by hand: `kestrin-cli watch` with the real worker
# on a fresh vault.
#  - latency: 200 files written one after another (0.5 s apart) while the
#    watcher idles; each file's close to its revision being committed
#    (median and 95th percentile);
#  - idle: a tree of 100,000 files already captured (by `scan`), then the
#    watcher's and its worker's CPU and memory over 60 s of doing nothing.
# The machine's load average is printed before and after each part.
#
# Usage: bench/watch_bench.sh [edits] [files] [idle-secs]
# Needs a configured build/. Work files go under $KESTRIN_BENCH_DIR (default
# build/) and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
EDITS=${1:-200}
FILES=${2:-100000}
IDLE=${3:-60}
cmake --build build --target watch_bench >/dev/null

BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/watch-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

echo "== hint round trip through the worker client"
build/bench/watch_bench requests "$WORK/requests" 2000
echo "== close to commit, $EDITS edits"
build/bench/watch_bench latency "$WORK/latency" "$EDITS" 500
echo "== idle with $FILES files"
build/bench/watch_bench idle "$WORK/idle" "$FILES" "$IDLE"
