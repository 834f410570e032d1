#!/bin/sh
# File transfer between two processes over loopback: a 1 GiB file whole and
# by blocks, then again after 1 MiB in its middle changed, beside rsync
# talking to its own daemon over local TCP on the same folders.
# Run by hand: bench/transfer_bench.sh [build folder]
set -eu
build=${1:-build}
prog=$build/bench/transfer_bench
work=$(mktemp -d /tmp/kestrin-transfer-bench-XXXXXX)
daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/from" "$work/whole" "$work/blocks" "$work/rsync" "$work/rsync-fsync" "$work/state"
head -c 1073741824 /dev/urandom > "$work/from/big.bin"

port=$((20000 + $$ % 20000))
cat > "$work/rsyncd.conf" <<CONF
pid file = $work/rsyncd.pid
use chroot = no
[from]
  path = $work/from
  read only = yes
CONF
rsync --daemon --no-detach --address=127.0.0.1 --port=$port --config="$work/rsyncd.conf" &
daemon_pid=$!
sleep 1

# Each contender starts from the same state: what the steps before wrote is
# on the device, and (when this runs as root) the page cache holds the
# source file and little else, so that no run pays for reclaiming the
# memory another filled.
settle() {
  sync
  if [ -w /proc/sys/vm/drop_caches ]; then
    echo 1 > /proc/sys/vm/drop_caches
    cat "$work/from/big.bin" > /dev/null
  fi
}

# run_rsync [folder [option]]
run_rsync() {
  to=${1:-rsync}
  settle
  start=$(date +%s.%N)
  out=$(rsync -a --stats ${2:-} "rsync://127.0.0.1:$port/from/big.bin" "$work/$to/")
  end=$(date +%s.%N)
  printf 'rsync%s seconds=%.3f %s\n' "${2:+ $2}" "$(echo "$end - $start" | bc)" \
    "$(echo "$out" | grep -E 'Total bytes received' | tr -d ',')"
}

load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"; }

echo "== the block list of the whole file"; load
"$prog" cut "$work/from/big.bin"

echo "== first transfer"; settle; load
"$prog" whole "$work/from" "$work/whole" "$work/state" big.bin
settle
"$prog" blocks "$work/from" "$work/blocks" "$work/state" big.bin
run_rsync
# For reference: rsync flushing the file it wrote to the device before it
# ends, as a landed file here always is.
run_rsync rsync-fsync --fsync

echo "== after 1 MiB changed in the middle"; load
head -c 1048576 /dev/urandom |
  dd of="$work/from/big.bin" bs=1048576 seek=512 conv=notrunc status=none
settle
"$prog" blocks "$work/from" "$work/blocks" "$work/state" big.bin
run_rsync
load
