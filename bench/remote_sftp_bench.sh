#!/usr/bin/env bash
# SFTP backup benchmark: a vault of about 630 MB in some 67 files (30 random
# files of 20 MiB captured by a one-shot scan) is backed up, encrypted, to
# an OpenSSH sshd on 127.0.0.1 that the script starts (internal SFTP, the
# user kestrin-sftp chrooted into a folder under /run), twice: a first run
# and a second one with nothing changed. Ours goes through the built
# programs as a user runs them: a running `watch` of the vault, the target
# set with `set_remotes`, its password in a private Secret Service, each
# run started with `kestrin-cli backup-start` and timed until the job's
# line lands in the history file. Beside it, in the same round, restic
# (`init` and `backup` over `sftp:`, through the OpenSSH client) and rclone
# (`sync` over its own SFTP client) back up the same vault folder to the
# same sshd, twice each. Each round uses fresh remote folders; the figures
# are the medians of the rounds, with the load average at each round.
#
# Usage: bench/remote_sftp_bench.sh [rounds] [files] [MiB per file]
# Runs as root (sshd's chroot); installs restic and rclone from Debian when
# missing (for this benchmark only); needs a configured build/ and the user
# made by scripts/setup.sh. $KESTRIN_BENCH_CLI names another kestrin-cli to
# time (with its kestrin-worker beside it), such as a copy of an older build.
# Work files go under $KESTRIN_BENCH_DIR (default build/) and are removed at
# the end, and so is the chroot folder.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-3}
FILES=${2:-30}
MIB=${3:-20}

if [ "$(id -u)" != 0 ]; then
  echo "remote_sftp_bench: run as root (sshd chroots its user)" >&2
  exit 1
fi
# Ours reads the target's password from the Secret Service: a private one.
if [ "${KESTRIN_SECRET_SERVICE:-}" != private ]; then
  exec platform/tests/with_secret_service.sh "$PWD/bench/remote_sftp_bench.sh" "$@"
fi

missing=()
command -v restic >/dev/null 2>&1 || missing+=(restic)
command -v rclone >/dev/null 2>&1 || missing+=(rclone)
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
cmake --build build -j4 --target kestrin-cli kestrin-worker >/dev/null
CLI=${KESTRIN_BENCH_CLI:-$PWD/build/cli/kestrin-cli}
USER_NAME=kestrin-sftp
PASSWORD=kestrin-sftp-test

BASE=${KESTRIN_BENCH_DIR:-$PWD/build}
WORK=$(mktemp -d "$BASE/sftp-bench.XXXXXX")
# sshd wants every folder up to the chroot owned by root and closed to others.
CHROOT=$(mktemp -d /run/kestrin-sftp-bench-XXXXXX)
WATCH_PID=""
SSHD_PID=""
cleanup() {
  if [ -n "$WATCH_PID" ]; then kill "$WATCH_PID" 2>/dev/null && wait "$WATCH_PID" 2>/dev/null; fi
  if [ -n "$SSHD_PID" ]; then kill "$SSHD_PID" 2>/dev/null && wait "$SSHD_PID" 2>/dev/null; fi
  rm -rf "$WORK" "$CHROOT"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# ---- the vault --------------------------------------------------------------------------------
mkdir -p "$WORK/tree" "$WORK/keys"
for i in $(seq 1 "$FILES"); do
  head -c $((MIB << 20)) /dev/urandom >"$WORK/tree/f$i.bin"
done
touch -d '-100 seconds' "$WORK"/tree/*
K=(--key-store none --key-backup "$WORK/keys")
"$CLI" "${K[@]}" create "$WORK/vault" >/dev/null
"$CLI" "${K[@]}" protect "$WORK/vault" "$WORK/tree" >/dev/null
"$CLI" "${K[@]}" scan "$WORK/vault" --timeout-secs 3600 >/dev/null
echo "vault: $(du -sb "$WORK/vault" | cut -f1) bytes in $(find "$WORK/vault" -type f | wc -l) files"

# ---- the server -------------------------------------------------------------------------------
chmod 755 "$CHROOT"
mkdir -p "$CHROOT/data" "$CHROOT/keys" /run/sshd
chown "$USER_NAME:" "$CHROOT/data"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_ed25519"
PIN=$(ssh-keygen -l -E sha256 -f "$WORK/host_ed25519.pub" | grep -o 'SHA256:[A-Za-z0-9+/]*')
# restic reaches the server through the OpenSSH client, which signs in with a
# key; rclone and ours sign in with the password.
ssh-keygen -q -t ed25519 -N '' -f "$WORK/client_ed25519"
cp "$WORK/client_ed25519.pub" "$CHROOT/keys/authorized_keys"
chmod 755 "$CHROOT/keys"
chmod 644 "$CHROOT/keys/authorized_keys"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $PORT
HostKey $WORK/host_ed25519
PidFile $WORK/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $CHROOT/keys/authorized_keys
PermitRootLogin no
StrictModes no
Subsystem sftp internal-sftp
ForceCommand internal-sftp
AllowTcpForwarding no
X11Forwarding no
AllowUsers $USER_NAME
ChrootDirectory $CHROOT
EOF
/usr/sbin/sshd -D -e -f "$WORK/sshd_config" 2>"$WORK/sshd.log" &
SSHD_PID=$!
for _ in $(seq 1 250); do
  if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$PORT),1)" 2>/dev/null; then
    break
  fi
  sleep 0.02
done

# ---- ours: a running watch --------------------------------------------------------------------
export KESTRIN_HOST="$WORK/host.sock"
"$CLI" "${K[@]}" watch "$WORK/vault" >"$WORK/watch.log" 2>&1 &
WATCH_PID=$!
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
for _ in $(seq 1 500); do
  if [ -S "$KESTRIN_HOST" ] && host_request '{"op":"status"}' >/dev/null 2>&1; then break; fi
  sleep 0.02
done

# One target per round: its own id, remote folder and password item.
target_id() { printf '5f7e00000000%04x' "$1"; }
remotes=()
for r in $(seq 1 "$ROUNDS"); do
  id=$(target_id "$r")
  printf %s "$PASSWORD" | secret-tool store --label="bench $id" service "Kestrin remote" \
    account "$id/password"
  remotes+=("{\"id\":\"$id\",\"name\":\"bench $r\",\"kind\":\"sftp\",\"fields\":{\"host\":\"127.0.0.1\",\"port\":\"$PORT\",\"user\":\"$USER_NAME\",\"path\":\"/data/ours$r\",\"ssh_pin\":\"$PIN\",\"timeout\":\"60\"},\"encrypt\":true,\"enabled\":true}")
done
LIST="[$(IFS=,; echo "${remotes[*]}")]"
set_remotes=$(python3 -c 'import json,sys; print(json.dumps({"op":"set_remotes","list":sys.argv[1]}))' "$LIST")
host_request "$set_remotes" | grep -q '"ok"' || { echo "set_remotes refused" >&2; exit 1; }
HISTORY="$WORK/vault/backup/history.jsonl"

# Starts a job and waits for its history line; prints the seconds.
ours_run() {
  local id=$1 before t0 t1 line
  before=$( [ -f "$HISTORY" ] && wc -l <"$HISTORY" || echo 0)
  t0=$(now)
  "$CLI" "${K[@]}" backup-start "$id" >/dev/null
  for _ in $(seq 1 60000); do
    if [ -f "$HISTORY" ] && [ "$(wc -l <"$HISTORY")" -gt "$before" ]; then break; fi
    sleep 0.01
  done
  t1=$(now)
  line=$(tail -n 1 "$HISTORY")
  if grep -q '"error":"' <<<"$line"; then
    echo "backup failed: $line" >&2
    exit 1
  fi
  elapsed "$t0" "$t1"
}

export RESTIC_PASSWORD=sftp-bench
SSH_CMD="ssh -p $PORT -i $WORK/client_ed25519 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR $USER_NAME@127.0.0.1 -s sftp"
restic_cmd() {
  restic -q -r "sftp:$USER_NAME@127.0.0.1:/data/restic$1" -o sftp.command="$SSH_CMD" "${@:2}"
}
RCLONE_PASS=$(rclone obscure "$PASSWORD")
rclone_run() {
  rclone sync --config /dev/null "$WORK/vault" \
    ":sftp,host=127.0.0.1,port=$PORT,user=$USER_NAME,pass=$RCLONE_PASS:/data/rclone$1" \
    >/dev/null 2>&1
}

declare -A T
for r in $(seq 1 "$ROUNDS"); do
  T[load$r]=$(load)
  T[ours1_$r]=$(ours_run "$(target_id "$r")")
  T[ours2_$r]=$(ours_run "$(target_id "$r")")
  export RESTIC_CACHE_DIR=$WORK/restic-cache$r
  t0=$(now); restic_cmd "$r" init >/dev/null; t1=$(now)
  restic_cmd "$r" backup "$WORK/vault" >/dev/null; t2=$(now)
  restic_cmd "$r" backup "$WORK/vault" >/dev/null; t3=$(now)
  T[restic_init$r]=$(elapsed "$t0" "$t1")
  T[restic1_$r]=$(elapsed "$t0" "$t2")
  T[restic2_$r]=$(elapsed "$t2" "$t3")
  t0=$(now); rclone_run "$r"; t1=$(now); rclone_run "$r"; t2=$(now)
  T[rclone1_$r]=$(elapsed "$t0" "$t1")
  T[rclone2_$r]=$(elapsed "$t1" "$t2")
  echo "round $r (load ${T[load$r]}): ours ${T[ours1_$r]} / ${T[ours2_$r]} s," \
    "restic ${T[restic1_$r]} (init ${T[restic_init$r]}) / ${T[restic2_$r]} s," \
    "rclone ${T[rclone1_$r]} / ${T[rclone2_$r]} s"
  rm -rf "$CHROOT/data/restic$r" "$CHROOT/data/rclone$r" "$WORK/restic-cache$r"
done
echo "uploaded by ours (round 1): $(du -sb "$CHROOT/data/ours1" | cut -f1) bytes"

median() {
  local key=$1 vals=()
  for r in $(seq 1 "$ROUNDS"); do vals+=("${T[${key}_$r]}"); done
  printf '%s\n' "${vals[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "medians of $ROUNDS rounds, seconds (restic first = init + backup):"
printf '%-8s %10s %10s\n' "" first second
for who in ours restic rclone; do
  printf '%-8s %10s %10s\n' "$who" "$(median "${who}1")" "$(median "${who}2")"
done
echo "ours/restic: first $(ratio "$(median ours1)" "$(median restic1)")," \
  "second $(ratio "$(median ours2)" "$(median restic2)")"
