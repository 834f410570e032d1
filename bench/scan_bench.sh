#!/usr/bin/env bash
# First scan of a real tree, side by side with restic: a fresh encrypted
# vault protecting a copy of a folder (default /usr/share) is scanned once
# with `kestrin-cli scan`, and restic backs up the same copy into a fresh
# local repository. Each contender runs ROUNDS times (default 3), the order
# alternating from round to round (ours first, then restic first, ...).
# Prints every run's seconds, peak memory and the load average before it,
# then the medians and our median as a ratio to restic's (below 1: faster).
#
# Usage: bench/scan_bench.sh [tree] [rounds]
# The tree is copied once (links kept as links) to a scratch folder under
# $KESTRIN_BENCH_DIR (default build/), removed at the end with everything
# else; with SCAN_BENCH_COPY=<folder> the copy is made there only when that
# folder does not exist yet, and kept, so that several runs (and builds)
# measure the same copy. Caches are warm for both: the copy is read once
# before the first run. With SCAN_BENCH_STRACE=1 one more scan and one more backup run under
# `strace -f -c` and the system calls per file are printed.
# Installs restic from Debian when missing (for this benchmark only); needs
# a configured build/ (unless SCAN_BENCH_CLI is given).
set -euo pipefail
cd "$(dirname "$0")/.."
TREE=${1:-/usr/share}
ROUNDS=${2:-3}

if ! command -v restic >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends restic
fi
# SCAN_BENCH_CLI=<path> measures that kestrin-cli (another tree's build)
# instead of building this tree's.
if [ -z "${SCAN_BENCH_CLI:-}" ]; then cmake --build build --target kestrin-cli >/dev/null; fi
CLI=${SCAN_BENCH_CLI:-build/cli/kestrin-cli}

BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/scan-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

COPY=${SCAN_BENCH_COPY:-$WORK/tree}
if [ ! -e "$COPY" ]; then
  mkdir -p "$(dirname "$COPY")"
  cp -a "$TREE" "$COPY.part" 2>/dev/null || true
  mv "$COPY.part" "$COPY"
fi
FILES=$(find "$COPY" -type f | wc -l)
BYTES=$(du -sb "$COPY" | cut -f1)
echo "tree: copy of $TREE at $COPY, $FILES files, $((BYTES / 1000000)) MB; $(nproc) cores"
find "$COPY" -type f -exec cat {} + >/dev/null 2>&1 || true
sync

load() { cut -d' ' -f1 /proc/loadavg; }
# Runs a command under /usr/bin/time; sets SECS (wall clock) and PEAK (MiB).
timed() {
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >"$WORK/out" 2>"$WORK/err" || {
    cat "$WORK/err" >&2
    echo "failed: $*" >&2
    exit 1
  }
  read -r SECS KIB <"$WORK/time"
  PEAK=$((KIB / 1024))
}

K=(--key-store none --key-backup "$WORK/keys")
ours() {
  rm -rf "$WORK/vault" "$WORK/keys"
  mkdir -p "$WORK/keys"
  "$CLI" "${K[@]}" create "$WORK/vault" >/dev/null
  "$CLI" "${K[@]}" protect "$WORK/vault" "$COPY" >/dev/null
  sync
  LOAD=$(load)
  timed "${@}" "$CLI" "${K[@]}" scan "$WORK/vault" --timeout-secs 36000
}
export RESTIC_PASSWORD=scan-bench RESTIC_CACHE_DIR=$WORK/restic-cache
theirs() {
  rm -rf "$WORK/restic" "$WORK/restic-cache"
  restic init -q -r "$WORK/restic" >/dev/null
  sync
  LOAD=$(load)
  timed "${@}" restic backup -q -r "$WORK/restic" "$COPY"
}

declare -a OURS THEIRS
run() {
  local who=$1
  "$who"
  printf '  %-7s %8.2f s %7d MiB  load %s\n' "$who" "$SECS" "$PEAK" "$LOAD"
  if [ "$who" = ours ]; then
    OURS+=("$SECS")
    grep -E '^captured=' "$WORK/out" | sed 's/^/          /'
  else
    THEIRS+=("$SECS")
  fi
}
for ((r = 0; r < ROUNDS; r++)); do
  echo "round $((r + 1)):"
  if ((r % 2 == 0)); then run ours; run theirs; else run theirs; run ours; fi
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
MO=$(median "${OURS[@]}")
MT=$(median "${THEIRS[@]}")
awk -v o="$MO" -v t="$MT" -v n="$ROUNDS" \
  'BEGIN { printf "median of %d: ours %.2f s, restic %.2f s, ratio ours/restic %.2f\n", n, o, t, o / t }'

if [ "${SCAN_BENCH_STRACE:-0}" = 1 ]; then
  # Counts per file of the calls that matter here.
  per_file() {
    awk -v files="$FILES" '
      $NF ~ /^(openat|openat2|open|newfstatat|fstat|statx|fcntl|fsync|fdatasync|close|read|write|pwrite64|pread64)$/ {
        printf "    %-11s %9d  %6.2f per file\n", $NF, $4, $4 / files }' "$1"
  }
  ours strace -f -c -o "$WORK/strace-ours"
  echo "system calls of our scan:"
  per_file "$WORK/strace-ours"
  theirs strace -f -c -o "$WORK/strace-theirs"
  echo "system calls of restic's backup:"
  per_file "$WORK/strace-theirs"
fi
