#!/usr/bin/env bash
# Export file benchmark: a tree of 20,000 small files (1-64 KiB, half text,
# half random) and 20 files of 8-200 MiB (text and random stripes) is
# exported with `kestrin-cli export` and imported again with `import`; in the
# same run `tar` over zstd packs and unpacks the same tree at the same level
# (19 with all cores; 3 for --fast). Prints time and size of each, and ours
# as a ratio to tar's (below 1: faster or smaller). Our import syncs every
# file it writes and tar's does not, so export and import are also compared
# with tar followed by `sync`.
#
# Usage: bench/pack_bench.sh [small-count] [large-count] [19|fast|both]
# Needs a configured build/ (it builds kestrin-cli and the tree maker) and
# tar and zstd, which Debian installs by default. Work files go under
# $KESTRIN_BENCH_DIR (default build/) and are removed at the end. Caches are
# warm for every contender, and dirty pages are written out before each
# timed step. Peak disk use is about two and a half times the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
SMALL=${1:-20000}
LARGE=${2:-20}
LEVELS=${3:-both}

for tool in tar zstd; do
  command -v "$tool" >/dev/null 2>&1 || { echo "pack_bench: $tool is missing" >&2; exit 1; }
done
cmake --build build --target capture_bench kestrin-cli >/dev/null
CLI=$PWD/build/cli/kestrin-cli

BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/pack-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TREE=$WORK/tree

stats=$(build/bench/capture_bench tree "$TREE" "$SMALL" "$LARGE")
FILES=$(sed -E 's/.*files=([0-9]+).*/\1/' <<<"$stats")
BYTES=$(sed -E 's/.*bytes=([0-9]+).*/\1/' <<<"$stats")
echo "tree: $FILES files, $((BYTES / 1048576)) MiB"
sync
tar -cf - -C "$TREE" . >/dev/null  # every contender starts from warm caches

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
size_of() { stat -c %s "$1"; }

run_level() {
  local label=$1 level=$2 flag=$3
  local ours=$WORK/ours-$label.kspack theirs=$WORK/tar-$label.tar.zst
  local t0 t1 t2 t3 t4 t5 t6 t7 t8
  # Ours first, then tar's: at most one export file and one unpacked copy
  # of the tree exist at a time besides the tree.
  sync
  t0=$(now)
  # shellcheck disable=SC2086
  echo "" | "$CLI" export "$WORK/no-vault" "$TREE" "$ours" $flag | tail -n 1 >"$WORK/done.json"
  t1=$(now)
  grep -q '"done"' "$WORK/done.json" || { cat "$WORK/done.json" >&2; exit 1; }
  sync
  t4=$(now)
  echo "" | "$CLI" import "$ours" "$WORK/ours-in" | tail -n 1 >"$WORK/done.json"
  t5=$(now)
  grep -q '"failed":0' "$WORK/done.json" || { cat "$WORK/done.json" >&2; exit 1; }
  diff -r "$TREE" "$WORK/ours-in" >/dev/null || { echo "pack_bench: import differs" >&2; exit 1; }
  local s_ours
  s_ours=$(size_of "$ours")
  rm -rf "$WORK/ours-in" "$ours"
  sync
  t2=$(now)
  tar -I "zstd -$level -T0" -cf "$theirs" -C "$TREE" .
  t3=$(now)
  sync
  local t3s e_tar_sync
  t3s=$(now)
  e_tar_sync=$(elapsed "$t2" "$t3s")
  mkdir -p "$WORK/tar-in"
  t6=$(now)
  tar -I zstd -xf "$theirs" -C "$WORK/tar-in"
  t7=$(now)
  sync
  t8=$(now)

  local e_ours e_tar i_ours i_tar i_tar_sync s_tar
  e_ours=$(elapsed "$t0" "$t1"); e_tar=$(elapsed "$t2" "$t3")
  i_ours=$(elapsed "$t4" "$t5"); i_tar=$(elapsed "$t6" "$t7"); i_tar_sync=$(elapsed "$t6" "$t8")
  s_tar=$(size_of "$theirs")
  printf '%-8s export %8ss  tar %8ss  time ratio %s\n' "$label" "$e_ours" "$e_tar" \
    "$(ratio "$e_ours" "$e_tar")"
  printf '%-8s export %8ss  tar+sync %8ss  time ratio %s\n' "$label" "$e_ours" "$e_tar_sync" \
    "$(ratio "$e_ours" "$e_tar_sync")"
  printf '%-8s size   %10s  tar %10s  size ratio %s\n' "$label" "$s_ours" "$s_tar" \
    "$(ratio "$s_ours" "$s_tar")"
  printf '%-8s import %8ss  tar %8ss  time ratio %s\n' "$label" "$i_ours" "$i_tar" \
    "$(ratio "$i_ours" "$i_tar")"
  printf '%-8s import %8ss  tar+sync %8ss  time ratio %s\n' "$label" "$i_ours" "$i_tar_sync" \
    "$(ratio "$i_ours" "$i_tar_sync")"
  rm -rf "$theirs" "$WORK/tar-in"
}

[[ $LEVELS == fast ]] || run_level "level19" 19 ""
[[ $LEVELS == 19 ]] || run_level "fast" 3 "--fast"
