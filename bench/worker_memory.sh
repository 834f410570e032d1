#!/usr/bin/env bash
# The worker's peak address space against its cap, as the number of
# processors it sees grows: a first capture of a tree of small files and a
# first backup of the vault to a share folder (worker_memory_bench.cpp), each
# in a fresh kestrin-worker, with the worker seeing each core count in turn
# through a preloaded sched_getaffinity (cores_shim.c). The machine's own
# core count is left as it is for everything else.
#
# Usage: bench/worker_memory.sh [files] [cores...]   (default: 25000, 8 64)
# Needs a configured build/. Work files go under $KESTRIN_BENCH_DIR (default
# build/) and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${1:-25000}
shift || true
CORES=("$@")
if ((${#CORES[@]} == 0)); then CORES=(8 64); fi
cmake --build build --target worker_memory_bench kestrin_bench_cores_shim >/dev/null

BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/worker-memory.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

for cores in "${CORES[@]}"; do
  echo "== $cores cores as the worker sees them, $FILES files"
  KESTRIN_BENCH_CORES=$cores LD_PRELOAD="$PWD/build/bench/cores_shim.so" \
    build/bench/worker_memory_bench "$WORK/c$cores" "$FILES"
  rm -rf "$WORK/c$cores"
done
