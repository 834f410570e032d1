# shellcheck shell=bash
# Shell helpers for the tests that put devices on a private network of their
# own (cli/tests/two_devices.sh, sync/discover/tests/lan_netns.sh): sourced,
# not run. Every wait is bounded by the clock; every process is stopped by
# its id. Needs bash, root and iproute2 (LAN discovery: unshare, nsenter,
# dbus-daemon, dbus-send and avahi-daemon too).

# Microseconds of the clock, in $now; builtin, no process started.
now_us() { now=${EPOCHREALTIME//[!0-9]/}; }

# Waits until a shell test holds, for SECONDS (by the clock) at most. A
# loaded machine makes every try slower, so the limit is time, not tries.
#   wait_for TEST SECONDS
wait_for() {
  now_us
  local until=$((now + $2 * 1000000))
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

# Stops the processes whose ids are in FILEs (those missing are passed
# over): all are asked at once, those still there after 5 s (by the clock)
# are killed, then all are reaped and the files removed.
#   stop_pids FILE...
stop_pids() {
  local f pid pids=() files=() left=()
  for f in "$@"; do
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
  local until=$((now + 5000000))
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

# Makes the network namespace NAME for the side SIDE, noted in
# DIR/SIDE/netns (the folder made too) for netns_del. Fails when it cannot
# be made (not root, or no iproute2).
#   netns_add DIR SIDE NAME
netns_add() {
  mkdir -p "$1/$2" || return 1
  ip netns add "$3" 2>/dev/null || return 1
  echo "$3" >"$1/$2/netns"
}

# Removes the namespaces netns_add noted for the SIDEs, where there are any.
#   netns_del DIR SIDE...
netns_del() {
  local dir=$1 side
  shift
  for side in "$@"; do
    if [ -f "$dir/$side/netns" ]; then
      ip netns del "$(cat "$dir/$side/netns")" 2>/dev/null
      rm -f "$dir/$side/netns"
    fi
  done
}

# A veth pair whose ends IF_A and IF_B go into the namespaces NS_A and NS_B.
# Prints why and fails when it cannot.
#   veth_pair IF_A NS_A IF_B NS_B
veth_pair() {
  ip link add "$1" type veth peer name "$3" || { echo "cannot make a veth pair"; return 1; }
  ip link set "$1" netns "$2" || { echo "cannot move the veth"; return 1; }
  ip link set "$3" netns "$4" || { echo "cannot move the veth"; return 1; }
}

# Gives one end of a veth pair, IF in namespace NS, its place on the
# private network: named veth0, addressed ADDR/24, up with the namespace's
# lo. Prints why and fails when it cannot.
#   veth_up NS IF ADDR
veth_up() {
  ip -n "$1" link set "$2" name veth0 || { echo "cannot rename the veth"; return 1; }
  ip -n "$1" link set lo up || { echo "cannot bring lo up"; return 1; }
  ip -n "$1" addr add "$3/24" dev veth0 || { echo "cannot address the veth"; return 1; }
  ip -n "$1" link set veth0 up || { echo "cannot bring the veth up"; return 1; }
}

# LAN discovery for the side in namespace NS, whose files go to the folder
# DIR: multicast on its veth0, a mount namespace whose /run is a fresh
# tmpfs (kept by a holder process of HOLD seconds at most; DIR/holder.pid,
# the process to enter with nsenter --mount --net), a system D-Bus there
# (DIR/dbus.pid) and an avahi-daemon working on veth0 alone as host NAME
# (DIR/avahi.pid, its log DIR/avahi.log). Ready once the daemon is on the
# bus and has settled its host name; each step waits WAIT seconds at most.
# Prints what did not come up and fails; what it started is left for
# stop_pids.
#   lan_up NS NAME DIR HOLD WAIT
lan_up() {
  local ns=$1 name=$2 side=$3 hold=$4 patience=$5 enter
  ip -n "$ns" link set veth0 multicast on || { echo "veth0 would not take multicast"; return 1; }
  ip -n "$ns" route add 224.0.0.0/4 dev veth0 2>/dev/null
  cat >"$side/avahi.conf" <<EOF
[server]
host-name=$name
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
  # shellcheck disable=SC2016
  ip netns exec "$ns" unshare --mount --propagation private -- sh -c '
    mount -t tmpfs -o mode=0755 kestrin-lan-run /run || exit 1
    mkdir -p /run/dbus /run/avahi-daemon || exit 1
    touch "$1"
    exec sleep "$2"' holder "$side/lan-ready" "$hold" </dev/null >/dev/null 2>&1 &
  echo $! >"$side/holder.pid"
  wait_for "[ -f '$side/lan-ready' ]" "$patience" || { echo "/run could not be made"; return 1; }
  enter="nsenter --target $(cat "$side/holder.pid") --mount --net --"
  $enter dbus-daemon --system --nofork --nopidfile </dev/null >/dev/null 2>&1 &
  echo $! >"$side/dbus.pid"
  wait_for "$enter test -S /run/dbus/system_bus_socket" "$patience" ||
    { echo "D-Bus did not start"; return 1; }
  $enter avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title \
    -f "$side/avahi.conf" </dev/null >"$side/avahi.log" 2>&1 &
  echo $! >"$side/avahi.pid"
  wait_for "$enter dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
      org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'" "$patience" ||
    { echo "avahi-daemon did not come up: $(tail -n 3 "$side/avahi.log" | tr '\n' ' ')"; return 1; }
}
