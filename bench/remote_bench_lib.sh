# shellcheck shell=bash
# Shared by the remote backup benchmarks (bench/remote_*_bench.sh), sourced
# from the tree's top folder with `set -euo pipefail` on: the vault, a
# running `watch` of it with its targets, the timing of one backup job
# through `kestrin-cli backup-start`, and the medians of the rounds.
#
# The sourcing script sets ROUNDS, FILES and MIB, runs under a private
# Secret Service (platform/tests/with_secret_service.sh) and calls
# bench_start first. Processes it starts for its peers go into BENCH_PIDS and
# folders into BENCH_PATHS: the cleanup stops and removes them by id.

BENCH_PIDS=()
BENCH_PATHS=()
WATCH_PID=""
bench_cleanup() {
  local pid _
  local pids=("${BENCH_PIDS[@]}")
  [ -n "$WATCH_PID" ] && pids+=("$WATCH_PID")
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Each gets a few seconds to end on its own, then it is killed.
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 250); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if ((${#BENCH_PATHS[@]})); then rm -rf "${BENCH_PATHS[@]}"; fi
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Waits until something listens on the port of 127.0.0.1 (at most ~10 s).
wait_port() {
  local _
  for _ in $(seq 1 500); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; then
      return 0
    fi
    sleep 0.02
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# bench_start <name>: builds the programs, makes WORK (under
# $KESTRIN_BENCH_DIR, default build/) and sets CLI.
bench_start() {
  cmake --build build -j4 --target kestrin-cli kestrin-worker >/dev/null
  CLI=${KESTRIN_BENCH_CLI:-$PWD/build/cli/kestrin-cli}
  local base=${KESTRIN_BENCH_DIR:-$PWD/build}
  WORK=$(mktemp -d "$base/$1-bench.XXXXXX")
  BENCH_PATHS+=("$WORK")
  trap bench_cleanup EXIT
  K=(--key-store none --key-backup "$WORK/keys")
}

# make_vault: FILES random files of MIB MiB captured by a one-shot scan into
# an encrypted vault at $WORK/vault.
make_vault() {
  local i
  mkdir -p "$WORK/tree" "$WORK/keys"
  for i in $(seq 1 "$FILES"); do
    head -c $((MIB << 20)) /dev/urandom >"$WORK/tree/f$i.bin"
  done
  touch -d '-100 seconds' "$WORK"/tree/*
  "$CLI" "${K[@]}" create "$WORK/vault" >/dev/null
  "$CLI" "${K[@]}" protect "$WORK/vault" "$WORK/tree" >/dev/null
  "$CLI" "${K[@]}" scan "$WORK/vault" --timeout-secs 3600 >/dev/null
  echo "vault: $(du -sb "$WORK/vault" | cut -f1) bytes in $(find "$WORK/vault" -type f | wc -l) files"
}

host_request() {
  python3 - "$KESTRIN_HOST" "$1" <<'EOF'
import socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
r = sys.argv[2].encode()
s.sendall(struct.pack("<I", len(r)) + r)
head = b""
while len(head) < 4:
    head += s.recv(4 - len(head))
n = struct.unpack("<I", head)[0]
body = b""
while len(body) < n:
    body += s.recv(n - len(body))
print(body.decode())
EOF
}

# start_watch: a running `watch` of the vault, answering on $KESTRIN_HOST.
start_watch() {
  local _
  export KESTRIN_HOST="$WORK/host.sock"
  "$CLI" "${K[@]}" watch "$WORK/vault" >"$WORK/watch.log" 2>&1 &
  WATCH_PID=$!
  for _ in $(seq 1 500); do
    if [ -S "$KESTRIN_HOST" ] && host_request '{"op":"status"}' >/dev/null 2>&1; then return 0; fi
    sleep 0.02
  done
  echo "the watch did not answer" >&2
  return 1
}

# One target per round: its own id.
target_id() { printf '5f7e00000000%04x' "$1"; }
# store_secret <target id> <field> <value>: the target's secret where the
# stores read it.
store_secret() {
  printf %s "$3" | secret-tool store --label="bench $1" service "Kestrin remote" account "$1/$2"
}
# set_targets <JSON list of targets>: the watch's remote targets.
set_targets() {
  local request
  request=$(python3 -c 'import json,sys; print(json.dumps({"op":"set_remotes","list":sys.argv[1]}))' "$1")
  host_request "$request" | grep -q '"ok"' || { echo "set_remotes refused" >&2; return 1; }
}

# ours_run <target id>: starts a job and waits for its history line; prints
# the seconds from the start to that line's write (the history file's
# modification time, so the wait for it adds nothing). A failed job, or a
# watch that ended, ends the benchmark.
ours_run() {
  local id=$1 history="$WORK/vault/backup/history.jsonl" before t0 t1 line _
  before=$([ -f "$history" ] && wc -l <"$history" || echo 0)
  t0=$(now)
  "$CLI" "${K[@]}" backup-start "$id" >/dev/null
  for _ in $(seq 1 60000); do
    if [ -f "$history" ] && [ "$(wc -l <"$history")" -gt "$before" ]; then break; fi
    if ! kill -0 "$WATCH_PID" 2>/dev/null; then
      echo "the watch ended during the job; its log:" >&2
      tail -n 5 "$WORK/watch.log" >&2
      exit 1
    fi
    sleep 0.01
  done
  t1=$(stat -c %.9Y "$history")
  line=$(tail -n 1 "$history")
  if grep -q '"error":"' <<<"$line"; then
    echo "backup failed: $line" >&2
    exit 1
  fi
  elapsed "$t0" "$t1"
}

# The figures of the rounds: T[<who><1|2>_<round>] and T[load<round>].
declare -A T
# median <key>: the median of T[<key>_1] .. T[<key>_ROUNDS].
median() {
  local key=$1 vals=() r
  for r in $(seq 1 "$ROUNDS"); do vals+=("${T[${key}_$r]}"); done
  printf '%s\n' "${vals[@]}" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# print_medians <who:label>...: a table of the first and second runs' medians.
print_medians() {
  local item
  echo "medians of $ROUNDS rounds, seconds:"
  printf '%-24s %10s %10s\n' "" first second
  for item in "$@"; do
    printf '%-24s %10s %10s\n' "${item#*:}" "$(median "${item%%:*}1")" "$(median "${item%%:*}2")"
  done
}
