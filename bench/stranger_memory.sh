#!/usr/bin/env bash
# Peak memory of a running `kestrin-cli watch` while devices nobody paired
# each send it one large first message: the watch (side a of
# cli/tests/two_devices.sh, in a network namespace of its own, as root) shares
# a folder so that it listens, then cli/tests/stranger_peer.py floods it over
# loopback inside that namespace with 1 and then 3 links at once, the watch
# started afresh for each run. Prints VmHWM of the watch before and after.
#   bench/stranger_memory.sh [build folder, default build] [MB, default 214]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mb=${2:-214}
cli=$(cd "$build/cli" && pwd)/kestrin-cli
cmake --build "$build" --target kestrin-cli kestrin-worker >/dev/null
dir=$(mktemp -d)
coproc DEV { cli/tests/two_devices.sh "$dir" "$cli"; }
trap 'echo quit >&"${DEV[1]}" 2>/dev/null; wait "$DEV_PID" 2>/dev/null; rm -rf "$dir"' EXIT
read -r line <&"${DEV[0]}"
[ "$line" = ready ] || { echo "two_devices.sh: $line" >&2; exit 1; }

command() {
  echo "$1" >&"${DEV[1]}"
  read -r line <&"${DEV[0]}"
  [ "$line" = ok ] || { echo "$1: $line" >&2; exit 1; }
}
ask() {
  python3 -c 'import socket,struct,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); r=sys.argv[2].encode(); s.sendall(struct.pack("<I",len(r))+r); n=struct.unpack("<I",s.recv(4,socket.MSG_WAITALL))[0]; print(s.recv(n,socket.MSG_WAITALL).decode())' "$dir/a/host.sock" "$1"
}
hwm() { awk '/^VmHWM/ {print $2 / 1024 " MB"}' "/proc/$(cat "$dir/a/pid")/status"; }
listening() { ask '{"op":"sync_status"}' | grep -q '"listening":true'; }

mkdir -p "$dir/a/home/Shared"
ask '{"op":"sync_share","folder":"'"$dir/a/home/Shared"'"}' >/dev/null
for links in 1 3; do
  command "stop a"
  command "start a"
  for _ in $(seq 100); do listening && break || sleep 0.2; done
  listening || { echo "the watch does not listen" >&2; exit 1; }
  echo "== $links link(s) of $mb MB, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "peak before: $(hwm)"
  ip netns exec "$(cat "$dir/a/netns")" /usr/bin/python3 cli/tests/stranger_peer.py \
    flood "$(cat "$dir/a/port")" $((mb * 1000000)) "$links"
  echo "peak after:  $(hwm)"
done
