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

# Microseconds of the clock; builtin, no process started.
now_us() { now=${EPOCHREALTIME//[!0-9]/}; }

# Waits until a shell test holds, for SECONDS (by the clock) at most. A
# loaded machine makes every try slower, so the limit is time, not tries.
wait_for() {
  now_us
  until=$((now + $2 * 1000000))
  while ! eval "$1"; do
    now_us
    if [ "$now" -ge "$until" ]; then return 1; fi
    sleep 0.05
  done
  return 0
}

# True while the process runs (a zombie whose parent is gone no longer
# counts). Builtins only: it is asked often while stopping.
running() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  stat=${stat:0:1}
  [ -n "$stat" ] && [ "$stat" != Z ] && [ "$stat" != X ]
}

# Stops every process it started: all are asked at once, those still there
# after 5 s (by the clock) are killed, then all are reaped.
stop_all() {
  local f pid pids=() files=()
  for f in "$dir"/avahi-?.pid "$dir"/dbus-?.pid "$dir"/side-?; do
    [ -f "$f" ] || continue
    files+=("$f")
    pid=
    read -r pid <"$f"
    if [ -n "$pid" ]; then
      pids+=("$pid")
      kill "$pid" 2>/dev/null
    fi
  done
  now_us
  local until=$((now + 5000000)) left
  while :; do
    left=()
    for pid in "${pids[@]}"; do
      if running "$pid"; then left+=("$pid"); fi
    done
    now_us
    if [ ${#left[@]} -eq 0 ] || [ "$now" -ge "$until" ]; then break; fi
    sleep 0.05
  done
  for pid in "${left[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -f "${files[@]}"
}

down() {
  # A signal while going down (the test giving up on waiting) does not
  # start it over.
  trap '' HUP INT TERM
  stop_all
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
  wait_for "[ -f '$dir/ready-$side' ]" 20 || fail "the $side side's /run could not be made"
  holder=$(cat "$dir/side-$side")
  enter="nsenter --target $holder --mount --net --"

  $enter dbus-daemon --system --nofork --nopidfile </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/dbus-$side.pid"
  wait_for "$enter test -S /run/dbus/system_bus_socket" 20 ||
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
      grep -q 'int32 2'" 20 ||
    fail "the $side side's avahi-daemon did not come up: $(tail -n 3 "$dir/avahi-$side.log" | tr '\n' ' ')"
done

echo ready
read -r -t 120 _
down
exit 0
