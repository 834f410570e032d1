#!/usr/bin/env bash
# Backup benchmark: a vault holding the mixed tree of capture_bench (20,000
# small files of 1-64 KiB and 20 of 8-200 MiB) is backed up twice, encrypted,
# to a share folder (a plain local folder here): the first backup and a
# second one with nothing changed. Beside it, restic backs up the same vault
# folder to a local repository twice, and rclone syncs the vault folder to a
# folder twice. Prints the seconds of every pass and our time as a ratio to
# restic's (below 1: faster).
#
# Usage: bench/backup_bench.sh [small-count] [large-count]
# Installs restic and rclone from Debian when missing (for this benchmark
# only); needs a configured build/. Work files go under $KESTRIN_BENCH_DIR
# (default build/) and are removed at the end. Caches are warm for every
# contender.
set -euo pipefail
cd "$(dirname "$0")/.."
SMALL=${1:-20000}
LARGE=${2:-20}

missing=()
command -v restic >/dev/null 2>&1 || missing+=(restic)
command -v rclone >/dev/null 2>&1 || missing+=(rclone)
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
cmake --build build --target capture_bench backup_bench kestrin-cli kestrin-worker >/dev/null
CLI=build/cli/kestrin-cli

BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/backup-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The vault: the mixed tree captured by a one-shot scan.
build/bench/capture_bench tree "$WORK/mixed" "$SMALL" "$LARGE" >/dev/null
mkdir -p "$WORK/keys"
K=(--key-store none --key-backup "$WORK/keys")
"$CLI" "${K[@]}" create "$WORK/vault" >/dev/null
"$CLI" "${K[@]}" protect "$WORK/vault" "$WORK/mixed" >/dev/null
"$CLI" "${K[@]}" scan "$WORK/vault" --timeout-secs 3600 >/dev/null
rm -rf "$WORK/mixed"
echo "vault: $(du -sb "$WORK/vault" | cut -f1) bytes in $(find "$WORK/vault" -type f | wc -l) files"
# A stand-in for the index snapshot the worker writes for a job.
head -c 8388608 /dev/urandom >"$WORK/snapshot.sqlite"

sync
ours1=$(build/bench/backup_bench "$WORK/vault" "$WORK/share" "$WORK/snapshot.sqlite")
ours2=$(build/bench/backup_bench "$WORK/vault" "$WORK/share" "$WORK/snapshot.sqlite")
echo "ours first:   $ours1"
echo "ours second:  $ours2"
O1=$(sed -nE 's/^seconds=([0-9.]+).*/\1/p' <<<"$ours1")
O2=$(sed -nE 's/^seconds=([0-9.]+).*/\1/p' <<<"$ours2")
rm -rf "$WORK/share" "$WORK/vault/backup"

export RESTIC_PASSWORD=backup-bench RESTIC_CACHE_DIR=$WORK/restic-cache
restic init -q -r "$WORK/restic" >/dev/null
sync
t0=$(now); restic backup -q -r "$WORK/restic" "$WORK/vault" >/dev/null; t1=$(now)
restic backup -q -r "$WORK/restic" "$WORK/vault" >/dev/null; t2=$(now)
R1=$(elapsed "$t0" "$t1")
R2=$(elapsed "$t1" "$t2")
echo "restic first: $R1 s, second: $R2 s"
rm -rf "$WORK/restic" "$WORK/restic-cache"

sync
t0=$(now); rclone sync --config /dev/null "$WORK/vault" "$WORK/rclone" >/dev/null 2>&1; t1=$(now)
rclone sync --config /dev/null "$WORK/vault" "$WORK/rclone" >/dev/null 2>&1; t2=$(now)
C1=$(elapsed "$t0" "$t1")
C2=$(elapsed "$t1" "$t2")
echo "rclone first: $C1 s, second: $C2 s"

printf '%-8s %10s %10s\n' "" first second
printf '%-8s %10s %10s\n' ours "$O1" "$O2"
printf '%-8s %10s %10s\n' restic "$R1" "$R2"
printf '%-8s %10s %10s\n' rclone "$C1" "$C2"
echo "ours/restic: first $(ratio "$O1" "$R1"), second $(ratio "$O2" "$R2")"
