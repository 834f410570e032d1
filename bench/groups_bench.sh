#!/usr/bin/env bash
# Sync group benchmark: a group of two folders, on a tree of 20,000 small
# files of 1-20 KB and 20 files of 20 MiB held on one side only, analysed and
# run; then 1% of the files changed on each side (different files), analysed
# and run again. Three contenders work on identical copies in the same round:
#
#   host     the group saved, analysed, read and run through a running
#            `kestrin-cli watch` over its control socket, as a user does
#            (bench/groups_host.py: group_save, group_analyse, group_result,
#            group_run, and group_list until the group is idle again)
#   library  the same analysis and run called directly (build/bench/groups_bench)
#   unison   `unison -batch -times` on the same folders
#
# A run syncs every file it writes to disk and unison does not, so unison is
# also shown with a `sync` after it. Each contender starts once what the one
# before wrote is on the disk. Prints the median of the rounds for every pass
# and step, ours as a ratio to unison's (below 1: faster), and the load
# average at the start of every round.
#
# Usage: bench/groups_bench.sh [small-count] [large-count] [large-mib] [rounds]
# Installs unison from Debian when missing; needs a configured build/. Work
# files go under $KESTRIN_BENCH_DIR (default build/) and are removed at the
# end. Caches are warm for all.
set -euo pipefail
cd "$(dirname "$0")/.."
SMALL=${1:-20000}
LARGE=${2:-20}
MIB=${3:-20}
ROUNDS=${4:-3}

if ! command -v unison >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q --no-install-recommends unison
fi
cmake --build build -j4 --target groups_bench kestrin-cli kestrin-worker >/dev/null
BENCH=build/bench/groups_bench
CLI=$PWD/build/cli/kestrin-cli
CLIENT="python3 bench/groups_host.py"

BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/groups-bench.XXXXXX")
WATCH_PID=""
cleanup() {
  if [ -n "$WATCH_PID" ]; then
    kill -TERM "$WATCH_PID" 2>/dev/null || true
    wait "$WATCH_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

"$BENCH" tree "$WORK/tree" "$SMALL" "$LARGE" "$MIB"

# One watcher for every round, on a fresh vault; its sync data folder (the
# groups' databases among it) is $WORK/sync.
export HOME="$WORK/home"  # unison keeps its archives below ~/.unison
mkdir -p "$HOME" "$WORK/keys"
export KESTRIN_HOST="$WORK/host.sock" KESTRIN_SYNC_PORT=0
"$CLI" --key-store none --key-backup "$WORK/keys" create "$WORK/vault" >/dev/null
"$CLI" --key-store none --key-backup "$WORK/keys" watch "$WORK/vault" >"$WORK/watch.log" 2>&1 &
WATCH_PID=$!
for _ in $(seq 300); do
  grep -q "control channel ready" "$WORK/watch.log" && break
  sleep 0.1
done
grep -q "control channel ready" "$WORK/watch.log" || { cat "$WORK/watch.log"; exit 1; }
python3 - "$KESTRIN_HOST" <<'EOF' >/dev/null  # the sync service starts on its first request
import socket, struct, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); r = b'{"op":"sync_status"}'
s.sendall(struct.pack("<I", len(r)) + r); s.recv(4, socket.MSG_WAITALL)
EOF

declare -A T  # T[<contender>.<pass>.<step>.<round>]
record() { T[$1.$ROUND]=$2; }

run_host() {
  local out
  out=$($CLIENT pass "$KESTRIN_HOST" "r$ROUND")
  for step in analyse result run; do record "host.$1.$step" "$(field $step "$out")"; done
  record "host.$1.total" "$(awk -v a="$(field analyse "$out")" -v b="$(field result "$out")" \
    -v c="$(field run "$out")" 'BEGIN { printf "%.3f", a + b + c }')"
}
run_library() {
  local out
  out=$("$BENCH" sync "$WORK/library/data" "$WORK/library/a" "$WORK/library/b")
  for step in analyse run total; do record "library.$1.$step" "$(field $step "$out")"; done
}
run_unison() {
  local t0 t1 t2
  t0=$(now)
  unison "$WORK/unison/a" "$WORK/unison/b" -batch -times -silent -ignore 'Name .sync_deleted' \
    >"$WORK/unison.log" 2>&1 || { echo "unison failed:" >&2; cat "$WORK/unison.log" >&2; exit 1; }
  t1=$(now)
  sync "$WORK"
  t2=$(now)
  record "unison.$1.total" "$(elapsed "$t0" "$t1")"
  record "unison+sync.$1.total" "$(elapsed "$t0" "$t2")"
}

CONTENDERS=(host library unison)
# Every contender once per pass, the order turned by one each round.
timed_pass() {
  local k who
  for k in 0 1 2; do
    who=${CONTENDERS[$(((ROUND + k) % 3))]}
    sync "$WORK"
    sleep 1
    "run_$who" "$1"
  done
}

# Files in a member's deleted-files folder.
aside() { find "$1/.sync_deleted" -type f 2>/dev/null | wc -l; }

for ROUND in $(seq "$ROUNDS"); do
  rm -rf "$HOME/.unison"  # every round starts from nothing, for unison too
  for who in "${CONTENDERS[@]}"; do
    rm -rf "${WORK:?}/$who"
    mkdir -p "$WORK/$who/b" "$WORK/$who/data"
    cp -a "$WORK/tree" "$WORK/$who/a"
  done
  record load "$(load)"
  $CLIENT save "$KESTRIN_HOST" "r$ROUND" "$WORK/host/a" "$WORK/host/b"
  timed_pass 1
  for who in "${CONTENDERS[@]}"; do
    changed_a=$("$BENCH" change "$WORK/$who/a" 1 1)
    changed_b=$("$BENCH" change "$WORK/$who/b" 2 1)
  done
  timed_pass 2

  # Both sides hold the same files, the same as unison's; every copy that a
  # changed file replaced is in the other side's deleted-files folder.
  for who in host library; do
    diff -r -q -x .sync_deleted "$WORK/$who/a" "$WORK/$who/b"
    diff -r -q -x .sync_deleted "$WORK/$who/a" "$WORK/unison/a"
    want_a=$(field changed "$changed_b")
    want_b=$(field changed "$changed_a")
    if [ "$(aside "$WORK/$who/a")" != "$want_a" ] || [ "$(aside "$WORK/$who/b")" != "$want_b" ]; then
      echo "$who: $(aside "$WORK/$who/a") and $(aside "$WORK/$who/b") copies set aside," \
        "want $want_a and $want_b" >&2
      exit 1
    fi
  done
done

median() {
  local key=$1 r values=()
  for r in $(seq "$ROUNDS"); do values+=("${T[$key.$r]}"); done
  printf '%s\n' "${values[@]}" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "tree: $SMALL files of 1-20 KB and $LARGE of $MIB MiB; median of $ROUNDS rounds"
for r in $(seq "$ROUNDS"); do echo "round $r: load average ${T[load.$r]}"; done
printf '%-24s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n' pass host:an host:res host:run host \
  library unison "+sync" host/un lib/un
for pass in 1 2; do
  label=$([ $pass = 1 ] && echo "first (one side)" || echo "1% changed each side")
  h=$(median host.$pass.total)
  l=$(median library.$pass.total)
  u=$(median unison.$pass.total)
  printf '%-24s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n' "$label" "$(median host.$pass.analyse)" \
    "$(median host.$pass.result)" "$(median host.$pass.run)" "$h" "$l" "$u" \
    "$(median unison+sync.$pass.total)" "$(ratio "$h" "$u")" "$(ratio "$l" "$u")"
done
printf '%-24s %8s %8s\n' "library steps" analyse run
for pass in 1 2; do
  printf '%-24s %8s %8s\n' "pass $pass" "$(median library.$pass.analyse)" \
    "$(median library.$pass.run)"
done
