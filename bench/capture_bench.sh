#!/usr/bin/env bash
# Capture benchmark: a tree of 20,000 small files (1-64 KiB, half text, half
# random) and 20 files of 8-200 MiB is captured into a fresh vault (plain,
# then encrypted), followed by a second pass over the unchanged tree; restic
# and borg back up the same tree twice in the same run. Prints files/s and
# MB/s of every pass and our time as a ratio to theirs (below 1: faster).
#
# Usage: bench/capture_bench.sh [small-count] [large-count]
# With CAPTURE_BENCH_HEAP=1 our passes run a second time with glibc told to
# keep large buffers in its heap (MALLOC_MMAP_THRESHOLD_ and friends): where
# page faults are dear, every fresh multi-MiB buffer costs more than the
# work done in it.
# Installs restic and borgbackup from Debian when missing; needs a
# configured build/. Work files go under $KESTRIN_BENCH_DIR (default build/)
# and are removed at the end. Caches are warm for every contender.
set -euo pipefail
cd "$(dirname "$0")/.."
SMALL=${1:-20000}
LARGE=${2:-20}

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

BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/capture-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TREE=$WORK/tree

stats=$(build/bench/capture_bench tree "$TREE" "$SMALL" "$LARGE")
FILES=$(sed -E 's/.*files=([0-9]+).*/\1/' <<<"$stats")
BYTES=$(sed -E 's/.*bytes=([0-9]+).*/\1/' <<<"$stats")
echo "tree: $FILES files, $((BYTES / 1048576)) MiB"
sync
cat "$TREE"/large/* >/dev/null 2>&1 || true  # every contender starts from warm caches

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

declare -A T
ROWS=(kestrin-plain kestrin-encrypted)
ours() {
  local mode=$1 label=$2 out
  shift 2
  out=$(env "$@" build/bench/capture_bench capture "$mode" "$TREE" "$WORK/$mode")
  echo "$out" | sed "s/^/  $label: /"
  T[$label-first]=$(sed -nE 's/^first secs=([0-9.]+).*/\1/p' <<<"$out")
  T[$label-unchanged]=$(sed -nE 's/^unchanged secs=([0-9.]+).*/\1/p' <<<"$out")
  rm -rf "${WORK:?}/$mode"
}
ours plain kestrin-plain
ours encrypted kestrin-encrypted
if [ "${CAPTURE_BENCH_HEAP:-0}" = 1 ]; then
  HEAP=(MALLOC_MMAP_THRESHOLD_=4294967296 MALLOC_TRIM_THRESHOLD_=4294967296 MALLOC_TOP_PAD_=536870912)
  ours plain kestrin-plain-heap "${HEAP[@]}"
  ours encrypted kestrin-encrypted-heap "${HEAP[@]}"
  ROWS+=(kestrin-plain-heap kestrin-encrypted-heap)
fi

export RESTIC_PASSWORD=capture-bench RESTIC_CACHE_DIR=$WORK/restic-cache
restic init -q -r "$WORK/restic" >/dev/null
t0=$(now); restic backup -q -r "$WORK/restic" "$TREE" >/dev/null; t1=$(now)
restic backup -q -r "$WORK/restic" "$TREE" >/dev/null; t2=$(now)
T[restic-first]=$(elapsed "$t0" "$t1")
T[restic-unchanged]=$(elapsed "$t1" "$t2")
rm -rf "$WORK/restic" "$WORK/restic-cache"

export BORG_PASSPHRASE=capture-bench BORG_BASE_DIR=$WORK/borg-base BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
borg init -e repokey "$WORK/borg" >/dev/null 2>&1
t0=$(now); borg create "$WORK/borg::first" "$TREE" >/dev/null 2>&1; t1=$(now)
borg create "$WORK/borg::second" "$TREE" >/dev/null 2>&1; t2=$(now)
T[borg-first]=$(elapsed "$t0" "$t1")
T[borg-unchanged]=$(elapsed "$t1" "$t2")
rm -rf "$WORK/borg" "$WORK/borg-base"

printf '\n%-28s %9s %10s %9s %13s %11s\n' pass seconds files/s MB/s vs-restic vs-borg
for who in "${ROWS[@]}" restic borg; do
  for pass in first unchanged; do
    awk -v who="$who $pass" -v s="${T[$who-$pass]}" -v files="$FILES" -v bytes="$BYTES" \
        -v r="${T[restic-$pass]}" -v b="${T[borg-$pass]}" \
        'BEGIN { printf "%-28s %9.2f %10.0f %9.1f %13.2f %11.2f\n", who, s, files / s, bytes / 1e6 / s, s / r, s / b }'
  done
done
