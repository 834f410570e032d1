#!/bin/bash
# A private two-device LAN for the discovery tests: two network namespaces
# joined by a veth pair (10.213.77.1/24 and 10.213.77.2/24), each side with
# its own mount namespace whose /run is a tmpfs, its own system D-Bus there
# and its own avahi-daemon working on the veth alone. Nothing reaches the
# machine's own network, bus or /run.
#
#   lan_netns.sh DIR   sets it up, writing into DIR (an empty folder) the
#                      process ids and names, per side X in DIR/X;
#                      DIR/X/holder.pid holds the pid to enter with
#                      nsenter --mount --net. Then prints
#                      "ready" and waits for a line or the end of its
#                      standard input (120 s at most), stops every process
#                      it started by its id, waits for them and removes the
#                      namespaces. SIGTERM does the same at any time.
#
# Every wait is bounded by the clock. When the set-up fails it undoes what it did and
# exits 1 with one line on standard error; it exits 2 when namespaces cannot
# be made here.
set -u
# The daemons run with the plain environment of the machine.
unset LD_PRELOAD

dir=${1:-}
if [ -z "$dir" ] || [ ! -d "$dir" ]; then
  echo "usage: lan_netns.sh DIR" >&2
  exit 64
fi

# shellcheck source-path=SCRIPTDIR/../../.. source=testing/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../../testing/netns.sh"

down() {
  # A signal while going down (the test giving up on waiting) does not
  # start it over.
  trap '' HUP INT TERM
  stop_pids "$dir"/?/avahi.pid "$dir"/?/dbus.pid "$dir"/?/holder.pid
  netns_del "$dir" a b
  rm -f "$dir"/?/avahi.conf "$dir"/?/lan-ready
}

fail() {
  echo "lan_netns: $*" >&2
  down
  exit 1
}

trap 'down; exit 1' HUP INT TERM

for tool in ip unshare nsenter dbus-daemon dbus-send avahi-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "lan_netns: $tool is missing" >&2; exit 2; }
done

tag=$$
ns_a="kestrin-lan-a-$tag"
ns_b="kestrin-lan-b-$tag"
if ! netns_add "$dir" a "$ns_a"; then
  echo "lan_netns: cannot make network namespaces here" >&2
  exit 2
fi
netns_add "$dir" b "$ns_b" || fail "ip netns add failed"

why=$(veth_pair "kla$tag" "$ns_a" "klb$tag" "$ns_b") || fail "$why"
for side in a b; do
  if [ "$side" = a ]; then ns=$ns_a addr=10.213.77.1; else ns=$ns_b addr=10.213.77.2; fi
  why=$(veth_up "$ns" "kl$side$tag" "$addr") || fail "$why"
  # Running: avahi-daemon is on the bus and has settled its host name.
  lan_up "$ns" "kestrin-lan-$side" "$dir/$side" 300 20 >"$dir/$side/why" ||
    fail "the $side side's $(cat "$dir/$side/why")"
  rm -f "$dir/$side/why"
done

echo ready
read -r -t 120 _
down
exit 0
