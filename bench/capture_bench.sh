#!/usr/bin/env bash
# Capture benchmark, on two trees: a mixed one of 20,000 small files (1-64
# KiB, half text, half random) and 20 files of 8-200 MiB, and a copy of real
# files from /usr/share and /usr/lib (about 1.5 GB, 50,000 files). Each is
# captured into a fresh vault (plain, then encrypted), followed by a second
# pass over the unchanged tree and a third after 1% of the files changed
# (appends and small edits, and 1 MiB rewritten in the middle of a file of
# at least 100 MB); restic and borg back up the same tree three times in the
# same run. Prints files/s and MB/s of every pass, our time as a ratio to
# theirs (below 1: faster) and the peak memory of every contender's first
# pass (ours: of the whole run).
#
# Usage: bench/capture_bench.sh [small-count] [large-count] [real-files] [real-bytes]
# (real-files 0 skips the real tree)
# With CAPTURE_BENCH_HEAP=1 our passes run a second time with glibc told to
# keep large buffers in its heap (MALLOC_MMAP_THRESHOLD_ and friends): where
# page faults are dear, every fresh multi-MiB buffer costs more than the
# work done in it.
# With CAPTURE_BENCH_BLOCK_THRESHOLD=<bytes> (at least 1 MiB) our vaults store
# every file above that size as blocks, so that the large files of the mixed
# tree (8-200 MiB, under the 256 MiB default) take the block road.
# Installs restic and borgbackup from Debian when missing; needs a
# configured build/. Work files go under $KESTRIN_BENCH_DIR (default build/)
# and are removed at the end. Caches are warm for every contender.
set -euo pipefail
cd "$(dirname "$0")/.."
SMALL=${1:-20000}
LARGE=${2:-20}
REAL_FILES=${3:-50000}
REAL_BYTES=${4:-1500000000}

missing=()
command -v restic >/dev/null 2>&1 || missing+=(restic)
command -v borg >/dev/null 2>&1 || missing+=(borgbackup)
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
cmake --build build --target capture_bench >/dev/null
# CAPTURE_BENCH_BIN: another build's capture_bench, for a comparison.
BENCH=${CAPTURE_BENCH_BIN:-build/bench/capture_bench}

BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/capture-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# Runs a command under /usr/bin/time; its peak resident size (KiB) is
# written to $WORK/peak.
PEAK=0
peak() { /usr/bin/time -f %M -o "$WORK/peak" "$@"; }
peak_seen() { PEAK=$(tail -1 "$WORK/peak"); }

declare -A T M
ours() {
  local tree=$1 mode=$2 label=$3 out
  shift 3
  out=$(peak env CAPTURE_BENCH_CHANGE=1 "$@" "$BENCH" capture "$mode" "$tree" "$WORK/$mode")
  peak_seen
  echo "$out" | sed "s/^/  $label: /"
  for pass in first unchanged changed; do
    T[$label-$pass]=$(sed -nE "s/^$pass secs=([0-9.]+).*/\1/p" <<<"$out")
  done
  M[$label]=$PEAK
  rm -rf "${WORK:?}/$mode"
}

restic_run() {
  local tree=$1 t0 t1 t2 t3 t4
  export RESTIC_PASSWORD=capture-bench RESTIC_CACHE_DIR=$WORK/restic-cache
  restic init -q -r "$WORK/restic" >/dev/null
  t0=$(now); peak restic backup -q -r "$WORK/restic" "$tree" >/dev/null; t1=$(now)
  peak_seen
  restic backup -q -r "$WORK/restic" "$tree" >/dev/null; t2=$(now)
  "$BENCH" change "$tree" "$WORK/saved" >/dev/null
  t3=$(now); restic backup -q -r "$WORK/restic" "$tree" >/dev/null; t4=$(now)
  "$BENCH" revert "$tree" "$WORK/saved"
  T[restic-first]=$(elapsed "$t0" "$t1")
  T[restic-unchanged]=$(elapsed "$t1" "$t2")
  T[restic-changed]=$(elapsed "$t3" "$t4")
  M[restic]=$PEAK
  rm -rf "$WORK/restic" "$WORK/restic-cache"
}

borg_run() {
  local tree=$1 t0 t1 t2 t3 t4
  export BORG_PASSPHRASE=capture-bench BORG_BASE_DIR=$WORK/borg-base BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
  borg init -e repokey "$WORK/borg" >/dev/null 2>&1
  t0=$(now); peak borg create "$WORK/borg::first" "$tree" >/dev/null 2>&1; t1=$(now)
  peak_seen
  borg create "$WORK/borg::second" "$tree" >/dev/null 2>&1; t2=$(now)
  "$BENCH" change "$tree" "$WORK/saved" >/dev/null
  t3=$(now); borg create "$WORK/borg::third" "$tree" >/dev/null 2>&1; t4=$(now)
  "$BENCH" revert "$tree" "$WORK/saved"
  T[borg-first]=$(elapsed "$t0" "$t1")
  T[borg-unchanged]=$(elapsed "$t1" "$t2")
  T[borg-changed]=$(elapsed "$t3" "$t4")
  M[borg]=$PEAK
  rm -rf "$WORK/borg" "$WORK/borg-base"
}

# Runs every contender on one tree and prints its table.
contest() {
  local name=$1 tree=$2 files bytes
  files=$(find "$tree" -type f | wc -l)
  bytes=$(du -sb "$tree" | cut -f1)
  echo "== $name: $files files, $((bytes / 1048576)) MiB"
  sync
  find "$tree" -type f -size +1M -exec cat {} + >/dev/null 2>&1 || true  # warm caches for all
  ROWS=(kestrin-plain kestrin-encrypted)
  ours "$tree" plain kestrin-plain
  ours "$tree" encrypted kestrin-encrypted
  if [ "${CAPTURE_BENCH_HEAP:-0}" = 1 ]; then
    HEAP=(MALLOC_MMAP_THRESHOLD_=4294967296 MALLOC_TRIM_THRESHOLD_=4294967296 MALLOC_TOP_PAD_=536870912)
    ours "$tree" plain kestrin-plain-heap "${HEAP[@]}"
    ours "$tree" encrypted kestrin-encrypted-heap "${HEAP[@]}"
    ROWS+=(kestrin-plain-heap kestrin-encrypted-heap)
  fi
  restic_run "$tree"
  borg_run "$tree"

  printf '\n%-36s %9s %10s %9s %10s %8s %10s\n' pass seconds files/s MB/s vs-restic vs-borg peak-MiB
  for who in "${ROWS[@]}" restic borg; do
    for pass in first unchanged changed; do
      awk -v who="$name $who $pass" -v s="${T[$who-$pass]}" -v files="$files" -v bytes="$bytes" \
          -v r="${T[restic-$pass]}" -v b="${T[borg-$pass]}" -v m="${M[$who]}" -v p="$pass" \
          'BEGIN { printf "%-36s %9.2f %10.0f %9.1f %10.2f %8.2f %10s\n", who, s, files / s, bytes / 1e6 / s, s / r, s / b, (p == "first" ? sprintf("%.0f", m / 1024) : "") }'
    done
  done
  echo
}

"$BENCH" tree "$WORK/mixed" "$SMALL" "$LARGE" >/dev/null
contest mixed "$WORK/mixed"
rm -rf "$WORK/mixed"

# Real files: /usr/share and /usr/lib, up to about 1.5 GB and 50,000 files.
# Every other file is taken, so that the copy reaches into /usr/lib's larger
# files instead of stopping at the many small ones of /usr/share (files of
# 16 MiB and more, and links, left out). Empty files and files in folders the
# vault never walks (__pycache__, node_modules, ...) are left out too, so that
# every contender stores the same files.
if [ "$REAL_FILES" -gt 0 ]; then
  mkdir -p "$WORK/real"
  find /usr/share /usr/lib -type f -size -16M -readable -printf '%s %p\n' >"$WORK/found" 2>/dev/null || true
  awk -v max_files="$REAL_FILES" -v max_bytes="$REAL_BYTES" \
    '$1 == 0 || tolower($0) ~ /\/(__pycache__|node_modules|\.git|\.svn|\.hg|temp|tmp|\.cache|\.trash[^\/]*|#recycle|#snapshot|@eadir)\// { next }
     { if (seen++ % 2) next; if (n >= max_files || total + $1 > max_bytes) exit; total += $1; n++; sub(/^[0-9]+ /, ""); print }' \
    "$WORK/found" >"$WORK/chosen"
  tar -cf - --files-from="$WORK/chosen" 2>/dev/null | tar -xf - -C "$WORK/real" || true
  rm -f "$WORK/found" "$WORK/chosen"
  contest real "$WORK/real"
  rm -rf "$WORK/real"
fi
