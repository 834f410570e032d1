#!/usr/bin/env bash
# Export and import of a real tree (regular files copied from /usr/share,
# then /usr/lib, 75,000 by default): wall time, peak memory (from
# /usr/bin/time -v), what the export left out, and whether the imported tree
# matches the kept files byte for byte.
#
# Usage: bench/pack_memory.sh [files]
# Needs a configured build/ (or PACK_MEMORY_CLI). Work files go under $KESTRIN_BENCH_DIR (default
# build/) and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${1:-75000}
# PACK_MEMORY_CLI=<kestrin-cli>: another build's program, used as it is.
if [ -n "${PACK_MEMORY_CLI:-}" ]; then
  CLI=$PACK_MEMORY_CLI
else
  cmake --build build --target kestrin-cli >/dev/null
  CLI=$PWD/build/cli/kestrin-cli
fi
BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/pack-memory.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

{ find /usr/share -type f; find /usr/lib -type f; } 2>/dev/null | sed 's|^/||' > "$WORK/all"
head -n "$FILES" "$WORK/all" > "$WORK/list"
mkdir -p "$WORK/tree"
tar -C / -cf - -T "$WORK/list" 2>/dev/null | tar -C "$WORK/tree" -xf -
printf 'tree: %s files, %s\n' "$(find "$WORK/tree" -type f | wc -l)" "$(du -sh "$WORK/tree" | cut -f1)"

measure() {
  local label=$1
  shift
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -v -o "$WORK/time" "$@" < /dev/null > "$WORK/out" 2>&1 || true
  end=$(date +%s.%N)
  printf '%s: %.1f s, peak %s MiB, last line %s\n' "$label" "$(echo "$end - $start" | bc)" \
    "$(awk '/Maximum resident/ { printf "%d", $6 / 1024 }' "$WORK/time")" \
    "$(tail -1 "$WORK/out" | cut -c1-300)"
}
measure export "$CLI" export "$WORK/no-vault" "$WORK/tree" "$WORK/tree.kspack"
printf 'export: %s paths named as left out\n' "$(grep -c '"skipped":{' "$WORK/out" || true)"
grep '"skipped":{' "$WORK/out" > "$WORK/skipped" || true
measure import "$CLI" import "$WORK/tree.kspack" "$WORK/back"
if [ -f "$WORK/tree.kspack" ]; then
  printf 'export file: %s\n' "$(du -h "$WORK/tree.kspack" | cut -f1)"
  # Every file that was not named as left out came back with its bytes.
  (cd "$WORK/tree" && find . -type f | sort) > "$WORK/want"
  (cd "$WORK/back" && find . -type f | sort) > "$WORK/got"
  printf 'imported %s of %s files; ' "$(wc -l < "$WORK/got")" "$(wc -l < "$WORK/want")"
  if (cd "$WORK/back" && find . -type f -print0 | xargs -0 sha1sum) |
    (cd "$WORK/tree" && sha1sum -c --quiet -) >/dev/null 2>&1; then
    echo "every imported file matches the tree"
  else
    echo "an imported file differs from the tree"
  fi
fi
