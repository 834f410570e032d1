#!/usr/bin/env bash
# Start-up of a command as the vault grows: `history` of one file on a vault
# after one capture of a real tree (files copied from /usr/share, then
# /usr/lib, 75,000 by default) and on a vault of 100 files. Prints the mean
# wall time of each over a number of runs and their ratio (the aim: at most
# 1.2), and how many folders under commits/ each vault holds.
#
# Usage: bench/history_bench.sh [files] [runs]
# HISTORY_BENCH_OTHER=<kestrin-cli>: times another build's program on the
# same vaults as well (the vault formats are the same), for a before/after.
# Needs a configured build/. Work files go under $KESTRIN_BENCH_DIR (default
# build/) and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${1:-75000}
RUNS=${2:-20}
cmake --build build --target kestrin-cli >/dev/null
CLI=$PWD/build/cli/kestrin-cli
OTHER=${HISTORY_BENCH_OTHER:-}

BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/history-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export KESTRIN_KEY_BACKUP=$WORK/keys
mkdir -p "$KESTRIN_KEY_BACKUP"

# The real tree: regular files of /usr/share, then of /usr/lib, up to FILES.
{ find /usr/share -type f; find /usr/lib -type f; } 2>/dev/null | sed 's|^/||' > "$WORK/all"
head -n "$FILES" "$WORK/all" > "$WORK/list"
mkdir -p "$WORK/big" "$WORK/small"
tar -C / -cf - -T "$WORK/list" 2>/dev/null | tar -C "$WORK/big" -xf -
head -n 100 "$WORK/list" | tar -C / -cf - -T - 2>/dev/null | tar -C "$WORK/small" -xf -
PROBE=$(head -n 1 "$WORK/list")

vault_of() {
  local name=$1
  "$CLI" create "$WORK/v-$name" --key-store none >/dev/null
  "$CLI" protect "$WORK/v-$name" "$WORK/$name" >/dev/null
  local start end
  start=$(date +%s.%N)
  "$CLI" scan "$WORK/v-$name" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  printf '%s: %s files, captured in %.1f s, %s commit folders\n' "$name" \
    "$(find "$WORK/$name" -type f | wc -l)" "$(echo "$end - $start" | bc)" \
    "$(find "$WORK/v-$name/commits" -mindepth 1 -maxdepth 1 -type d | wc -l)"
}
vault_of small
vault_of big

# Mean seconds of RUNS runs of `history` with the given program.
mean() {
  local prog=$1 name=$2 start end
  "$prog" history "$WORK/v-$name" "$WORK/$name/$PROBE" >/dev/null
  start=$(date +%s.%N)
  for _ in $(seq "$RUNS"); do
    "$prog" history "$WORK/v-$name" "$WORK/$name/$PROBE" >/dev/null
  done
  end=$(date +%s.%N)
  echo "($end - $start) / $RUNS" | bc -l
}
report() {
  local label=$1 prog=$2 small big
  small=$(mean "$prog" small)
  big=$(mean "$prog" big)
  printf '%s: history %.4f s on 100 files, %.4f s on %s files, ratio %.2f\n' "$label" \
    "$small" "$big" "$FILES" "$(echo "$big / $small" | bc -l)"
}
report "this build" "$CLI"
if [ -n "$OTHER" ]; then report "$OTHER" "$OTHER"; fi
