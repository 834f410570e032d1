#!/usr/bin/env bash
# Sync group benchmark: a group of two folders on the mixed tree (20,000
# small files of 1-64 KiB and 20 files of 8-200 MiB, as the capture
# benchmark makes it) on one side only, analysed and run; then 1% of the
# files changed on each side (different files), analysed and run again.
# unison (-batch, modification times kept) syncs copies of the same folders
# in the same way. Since a run syncs every file it writes to disk and unison
# does not, unison is also timed with a `sync` after it. Prints the seconds
# of every pass and ours as a ratio to unison's (below 1: faster).
#
# Usage: bench/groups_bench.sh [small-count] [large-count]
# Installs unison from Debian when missing; needs a configured build/. Work
# files go under $KESTRIN_BENCH_DIR (default build/) and are removed at the
# end. Caches are warm for both.
set -euo pipefail
cd "$(dirname "$0")/.."
SMALL=${1:-20000}
LARGE=${2:-20}

if ! command -v unison >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q --no-install-recommends unison
fi
cmake --build build -j4 --target groups_bench capture_bench >/dev/null
BENCH=build/bench/groups_bench

BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/groups-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

build/bench/capture_bench tree "$WORK/tree" "$SMALL" "$LARGE"
for who in ours theirs; do
  mkdir -p "$WORK/$who/b" "$WORK/$who/data"
  cp -a "$WORK/tree" "$WORK/$who/a"
done
rm -rf "$WORK/tree"
export HOME="$WORK/home"  # unison keeps its archives below ~/.unison
mkdir -p "$HOME"

unison_pass() {
  unison "$WORK/theirs/a" "$WORK/theirs/b" -batch -times -silent -ignore 'Name .sync_deleted' \
    >"$WORK/unison.log" 2>&1 || { cat "$WORK/unison.log"; exit 1; }
}

declare -A T
# One timed pass of each, after the disk has settled; N names the pass.
timed_passes() {
  local n=$1 t0 t1 t2
  sync "$WORK"; sleep 1
  t0=$(now); "$BENCH" sync "$WORK/ours/data" "$WORK/ours/a" "$WORK/ours/b"; t1=$(now)
  T[ours$n]=$(elapsed "$t0" "$t1")
  t0=$(now); unison_pass; t1=$(now); sync "$WORK"; t2=$(now)
  T[theirs$n]=$(elapsed "$t0" "$t1")
  T[synced$n]=$(elapsed "$t0" "$t2")
}
timed_passes 1

for who in ours theirs; do
  "$BENCH" change "$WORK/$who/a" 1 1 >/dev/null
  "$BENCH" change "$WORK/$who/b" 2 1 >/dev/null
done
timed_passes 2

# Both sides must now hold the same files with the same contents.
diff -r -q -x .sync_deleted "$WORK/ours/a" "$WORK/ours/b"
diff -r -q -x .sync_deleted "$WORK/ours/a" "$WORK/theirs/a"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-26s %9s %9s %7s %13s %7s\n' pass ours unison ratio "unison+sync" ratio
for pass in 1 2; do
  label=$([ $pass = 1 ] && echo "first (one side)" || echo "1% changed on each side")
  printf '%-26s %9s %9s %7s %13s %7s\n' "$label" "${T[ours$pass]}" "${T[theirs$pass]}" \
    "$(ratio "${T[ours$pass]}" "${T[theirs$pass]}")" "${T[synced$pass]}" \
    "$(ratio "${T[ours$pass]}" "${T[synced$pass]}")"
done
