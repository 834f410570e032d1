#!/usr/bin/env bash
# SFTP backup benchmark: a vault of about 630 MB in some 65 files (30 random
# files of 20 MiB captured by a one-shot scan) is backed up, encrypted, to
# an OpenSSH sshd on 127.0.0.1 that the script starts (internal SFTP, the
# user kestrin-sftp chrooted into a folder under /run), twice: a first run
# and a second one with nothing changed. Ours goes through the built
# programs as a user runs them: a running `watch` of the vault, the target
# set with `set_remotes`, its password in a private Secret Service, each
# run started with `kestrin-cli backup-start` and timed until the job wrote
# its line to the history file (the file's modification time, so the wait
# for it adds nothing). Beside it, in the same round, restic (`init` and
# `backup` over `sftp:`, through the OpenSSH client) and rclone (`sync` over
# its own SFTP client) back up the same vault folder to the same server,
# twice each. Ours and rclone sign in with the password; restic is timed
# signing in with the same password (the OpenSSH client reads it from an
# askpass program) and again with a key, which spares the server hashing
# the password on every connection. Each round uses fresh remote folders;
# the figures are the medians of the rounds, with the load average at each.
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
# shellcheck source=bench/remote_bench_lib.sh
. bench/remote_bench_lib.sh
bench_start sftp
USER_NAME=kestrin-sftp
PASSWORD=kestrin-sftp-test
# sshd wants every folder up to the chroot owned by root and closed to others.
CHROOT=$(mktemp -d /run/kestrin-sftp-bench-XXXXXX)
BENCH_PATHS+=("$CHROOT")

# ---- the vault ----------------------------------------------------------------------------------
make_vault

# ---- the server -------------------------------------------------------------------------------
chmod 755 "$CHROOT"
mkdir -p "$CHROOT/data" "$CHROOT/keys" /run/sshd
chown "$USER_NAME:" "$CHROOT/data"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_ed25519"
PIN=$(ssh-keygen -l -E sha256 -f "$WORK/host_ed25519.pub" | grep -o 'SHA256:[A-Za-z0-9+/]*')
# restic reaches the server through the OpenSSH client: with the password,
# or with a key.
ssh-keygen -q -t ed25519 -N '' -f "$WORK/client_ed25519"
printf '#!/bin/sh\necho %s\n' "$PASSWORD" >"$WORK/askpass"
chmod 700 "$WORK/askpass"
cp "$WORK/client_ed25519.pub" "$CHROOT/keys/authorized_keys"
chmod 755 "$CHROOT/keys"
chmod 644 "$CHROOT/keys/authorized_keys"
PORT=$(free_port)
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
BENCH_PIDS+=($!)
wait_port "$PORT"

# ---- ours: a running watch --------------------------------------------------------------------
start_watch
remotes=()
for r in $(seq 1 "$ROUNDS"); do
  id=$(target_id "$r")
  store_secret "$id" password "$PASSWORD"
  remotes+=("{\"id\":\"$id\",\"name\":\"bench $r\",\"kind\":\"sftp\",\"fields\":{\"host\":\"127.0.0.1\",\"port\":\"$PORT\",\"user\":\"$USER_NAME\",\"path\":\"/data/ours$r\",\"ssh_pin\":\"$PIN\",\"timeout\":\"60\"},\"encrypt\":true,\"enabled\":true}")
done
set_targets "[$(IFS=,; echo "${remotes[*]}")]"

# ---- the peers ----------------------------------------------------------------------------------
export RESTIC_PASSWORD=sftp-bench
SSH_OPTS="-p $PORT -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
SSH_PASSWORD="ssh $SSH_OPTS -o PreferredAuthentications=password -o PubkeyAuthentication=no"
SSH_KEY="ssh $SSH_OPTS -o PreferredAuthentications=publickey -i $WORK/client_ed25519"
export SSH_ASKPASS="$WORK/askpass" SSH_ASKPASS_REQUIRE=force
# restic_cmd <ssh command> <repository folder> <restic arguments...>
restic_cmd() {
  restic -q -r "sftp:$USER_NAME@127.0.0.1:/data/$2" \
    -o sftp.command="$1 $USER_NAME@127.0.0.1 -s sftp" "${@:3}" </dev/null
}
# Times init, a first and a second backup; sets T[<who>1_<round>] and so on.
restic_runs() {
  local who=$1 ssh=$2 r=$3 t0 t1 t2 t3
  export RESTIC_CACHE_DIR=$WORK/$who-cache$r
  t0=$(now); restic_cmd "$ssh" "$who$r" init >/dev/null; t1=$(now)
  restic_cmd "$ssh" "$who$r" backup "$WORK/vault" >/dev/null; t2=$(now)
  restic_cmd "$ssh" "$who$r" backup "$WORK/vault" >/dev/null; t3=$(now)
  T[${who}_init$r]=$(elapsed "$t0" "$t1")
  T[${who}1_$r]=$(elapsed "$t0" "$t2")
  T[${who}2_$r]=$(elapsed "$t2" "$t3")
  rm -rf "$CHROOT/data/$who$r" "$RESTIC_CACHE_DIR"
}
RCLONE_PASS=$(rclone obscure "$PASSWORD")
rclone_run() {
  rclone sync --config /dev/null "$WORK/vault" \
    ":sftp,host=127.0.0.1,port=$PORT,user=$USER_NAME,pass=$RCLONE_PASS:/data/rclone$1" \
    >/dev/null 2>&1
}

# ---- the rounds ---------------------------------------------------------------------------------
for r in $(seq 1 "$ROUNDS"); do
  T[load$r]=$(load)
  T[ours1_$r]=$(ours_run "$(target_id "$r")")
  T[ours2_$r]=$(ours_run "$(target_id "$r")")
  restic_runs restic "$SSH_PASSWORD" "$r"
  restic_runs restickey "$SSH_KEY" "$r"
  t0=$(now); rclone_run "$r"; t1=$(now); rclone_run "$r"; t2=$(now)
  T[rclone1_$r]=$(elapsed "$t0" "$t1")
  T[rclone2_$r]=$(elapsed "$t1" "$t2")
  echo "round $r (load ${T[load$r]}): ours ${T[ours1_$r]} / ${T[ours2_$r]} s," \
    "restic ${T[restic1_$r]} (init ${T[restic_init$r]}) / ${T[restic2_$r]} s," \
    "restic with a key ${T[restickey1_$r]} / ${T[restickey2_$r]} s," \
    "rclone ${T[rclone1_$r]} / ${T[rclone2_$r]} s"
  rm -rf "$CHROOT/data/rclone$r"
done
echo "uploaded by ours (round 1): $(du -sb "$CHROOT/data/ours1" | cut -f1) bytes"

echo "(restic's first run is init and backup)"
print_medians ours:ours restic:"restic, password" restickey:"restic, key" rclone:rclone
echo "ours/restic: first $(ratio "$(median ours1)" "$(median restic1)")," \
  "second $(ratio "$(median ours2)" "$(median restic2)");" \
  "ours/(restic with a key): first $(ratio "$(median ours1)" "$(median restickey1)")," \
  "second $(ratio "$(median ours2)" "$(median restickey2)")"
