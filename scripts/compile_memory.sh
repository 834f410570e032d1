#!/usr/bin/env bash
# Peak compiler memory per translation unit.
#
# Runs every compile command of build/compile_commands.json again (objects go
# to a temporary folder, never into the build tree) under /usr/bin/time and
# prints the units sorted by peak resident memory: the worst 30 and how many
# need more than the limit.
#
#   scripts/compile_memory.sh [build-dir] [filter-regex]
#
# JOBS (default 2) compiles run at once; LIMIT_MB (default 300) is the line
# counted; TOP (default 30) rows are printed; the full table is kept in
# $OUT (default <build-dir>/compile_memory.tsv).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
filter=${2:-.}
jobs=${JOBS:-2}
limit_mb=${LIMIT_MB:-300}
top=${TOP:-30}
out=${OUT:-$build/compile_memory.tsv}
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "compile_memory: no $db (configure first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "compile_memory: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One line per unit: index, directory, file, command with its object path
# replaced by a temporary one. Written NUL-separated for xargs.
python3 - "$db" "$filter" "$work" >"$work/jobs" <<'EOF'
import json, re, shlex, sys
db, pattern, work = sys.argv[1], re.compile(sys.argv[2]), sys.argv[3]
for i, entry in enumerate(json.load(open(db))):
    if not pattern.search(entry["file"]):
        continue
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    if "-o" in args:
        args[args.index("-o") + 1] = f"{work}/{i}.o"
    line = "\t".join([str(i), entry["directory"], entry["file"], shlex.join(args)])
    sys.stdout.write(line + "\0")
EOF

run_one() {
  IFS=$'\t' read -r i dir file cmd <<<"$1"
  local kb
  if ! kb=$(cd "$dir" && /usr/bin/time -f %M -o "$WORK/$i.mem" bash -c "$cmd" >/dev/null 2>"$WORK/$i.err" \
            && cat "$WORK/$i.mem"); then
    echo "compile_memory: failed: $file (see the compiler's output below)" >&2
    head -5 "$WORK/$i.err" >&2
    return 0
  fi
  rm -f "$WORK/$i.o"
  printf '%s\t%s\n' "$(tail -1 <<<"$kb")" "$file"
}
export -f run_one
export WORK="$work"

count=$(tr -cd '\0' <"$work/jobs" | wc -c)
echo "compile_memory: $count units, $jobs at a time" >&2
start=$SECONDS
xargs -0 -P "$jobs" -I{} bash -c 'run_one "$1"' _ {} <"$work/jobs" | sort -t$'\t' -k1,1nr >"$out"

root="$PWD/"
printf '%8s  %s\n' "peak MB" "unit"
head -n "$top" "$out" | while IFS=$'\t' read -r kb file; do
  printf '%8d  %s\n' $((kb / 1024)) "${file#"$root"}"
done
over=$(awk -F'\t' -v l=$((limit_mb * 1024)) '$1 > l' "$out" | wc -l)
echo "units over $limit_mb MB: $over of $(wc -l <"$out") ($((SECONDS - start)) s; full table: $out)"
