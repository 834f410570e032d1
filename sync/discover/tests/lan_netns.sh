#!/bin/bash
# A private two-device LAN for the discovery tests: two network namespaces
# joined by a veth pair (10.213.77.1/24 and 10.213.77.2/24), each side with
# its own mount namespace whose /run is a tmpfs, its own system D-Bus there
# and its own avahi-daemon working on the veth alone. Nothing reaches the
# machine's own network, bus or /run.
#
#   lan_netns.sh DIR   sets it up, writing into DIR (an empty folder) the
#                      process ids and names; side-a and side-b hold the pid
#                      to enter with nsenter --mount --net. Then prints
#                      "ready" and waits for a line or the end of its
#                      standard input (120 s at most), stops every process
#                      it started by its id, waits for them and removes the
#                      namespaces.
#
# Every wait is bounded. When the set-up fails it undoes what it did and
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

# Waits up to 5 s (100 x 50 ms) for a shell test to hold.
wait_for() {
  n=0
  while ! eval "$1"; do
    n=$((n + 1))
    if [ "$n" -ge 100 ]; then return 1; fi
    sleep 0.05
  done
  return 0
}

# True while the process runs (a zombie whose parent is gone no longer counts).
running() {
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

stop_pid() {
  f="$dir/$1"
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  if [ -n "$pid" ] && running "$pid"; then
    kill "$pid" 2>/dev/null
    n=0
    while running "$pid" && [ "$n" -lt 40 ]; do
      sleep 0.05
      n=$((n + 1))
    done
    kill -9 "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  rm -f "$f"
}

down() {
  for side in a b; do
    stop_pid "avahi-$side.pid"
    stop_pid "dbus-$side.pid"
    stop_pid "side-$side"
  done
  for side in a b; do
    if [ -f "$dir/netns-$side" ]; then
      ip netns del "$(cat "$dir/netns-$side")" 2>/dev/null
      rm -f "$dir/netns-$side"
    fi
  done
  rm -f "$dir"/avahi-*.conf "$dir"/ready-*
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
if ! ip netns add "$ns_a" 2>/dev/null; then
  echo "lan_netns: cannot make network namespaces here" >&2
  exit 2
fi
echo "$ns_a" >"$dir/netns-a"
ip netns add "$ns_b" || fail "ip netns add failed"
echo "$ns_b" >"$dir/netns-b"

ip link add "kla$tag" type veth peer name "klb$tag" || fail "cannot make a veth pair"
ip link set "kla$tag" netns "$ns_a" || fail "cannot move the veth"
ip link set "klb$tag" netns "$ns_b" || fail "cannot move the veth"
for side in a b; do
  eval ns=\$ns_$side
  if [ "$side" = a ]; then addr=10.213.77.1; else addr=10.213.77.2; fi
  ip -n "$ns" link set "kl$side$tag" name veth0 || fail "cannot rename the veth"
  ip -n "$ns" link set lo up || fail "cannot bring lo up"
  ip -n "$ns" addr add "$addr/24" dev veth0 || fail "cannot address the veth"
  ip -n "$ns" link set veth0 multicast on || fail "cannot switch multicast on"
  ip -n "$ns" link set veth0 up || fail "cannot bring the veth up"
  ip -n "$ns" route add 224.0.0.0/4 dev veth0 2>/dev/null

  cat >"$dir/avahi-$side.conf" <<EOF
[server]
host-name=kestrin-lan-$side
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=veth0
enable-dbus=yes
disallow-other-stacks=no
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
enable-reflector=no
[rlimits]
EOF

  # The holder keeps the side's mount namespace: /run is a fresh tmpfs.
  ip netns exec "$ns" unshare --mount --propagation private -- sh -c '
    mount -t tmpfs -o mode=0755 kestrin-lan-run /run || exit 1
    mkdir -p /run/dbus /run/avahi-daemon || exit 1
    touch "$1"
    exec sleep 300' holder "$dir/ready-$side" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/side-$side"
  wait_for "[ -f '$dir/ready-$side' ]" || fail "the $side side's /run could not be made"
  holder=$(cat "$dir/side-$side")
  enter="nsenter --target $holder --mount --net --"

  $enter dbus-daemon --system --nofork --nopidfile </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/dbus-$side.pid"
  wait_for "$enter test -S /run/dbus/system_bus_socket" ||
    fail "the $side side's D-Bus did not start"

  $enter avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title \
    -f "$dir/avahi-$side.conf" </dev/null >"$dir/avahi-$side.log" 2>&1 &
  echo $! >"$dir/avahi-$side.pid"
done

# Running: avahi-daemon is on the bus and has settled its host name.
for side in a b; do
  holder=$(cat "$dir/side-$side")
  wait_for "nsenter --target $holder --mount --net -- dbus-send --system --print-reply \
      --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null |
      grep -q 'int32 2'" ||
    fail "the $side side's avahi-daemon did not come up: $(tail -n 3 "$dir/avahi-$side.log" | tr '\n' ' ')"
done

echo ready
read -r -t 120 _
down
exit 0
