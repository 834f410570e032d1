#!/bin/bash
# Two devices on a private network of their own: two network namespaces
# joined by a veth pair (10.213.79.1/24 on side a, 10.213.79.2/24 on side
# b), each running a real `kestrin-cli watch` with its own home, data and
# runtime folders, key backup folder, vault and control socket. The control
# sockets are files, so programs outside the namespaces reach both hosts.
#
#   two_devices.sh DIR CLI [lan]
#                            sets it up in DIR (an empty folder), CLI being
#                            the kestrin-cli program (kestrin-worker beside
#                            it). Per side X, DIR/X holds home/, data/, run/,
#                            keys/, vault/, host.sock, the files netns, addr,
#                            port (its sync port) and pid (of its watch), and
#                            its watch's output in watch.out and watch.err.
#                            Prints "ready", then reads commands, one a line,
#                            answering each with "ok" or "failed: {why}":
#                              stop X    ends side X's watch (SIGTERM, then
#                                        SIGKILL after 10 s) and waits for it
#                              start X   starts side X's watch again, its
#                                        environment with what DIR/X/env
#                                        adds (NAME=VALUE lines), if there
#                              ping      does nothing (a long run keeps
#                                        the set-up up with it)
#                              quit      (or the end of the input, or 300 s
#                                        without a command) takes it all down
#
# With "lan", each side also gets LAN discovery of its own: a mount
# namespace whose /run is a fresh tmpfs, a system D-Bus there and an
# avahi-daemon working on the veth alone; its watch runs inside it.
# "lan-server" is "lan" with side a an always-on server: `kestrin-cli
# server --data DIR/a/srv` (its vault, folders, keys and sync state there,
# no control socket, its console on port 47111 inside side a's namespace).
#
# With "three", a third side c joins them: each side's veth then ends on a
# bridge in a hub namespace of its own, so that every side reaches the two
# others at the addresses above and 10.213.79.3 for c. (No LAN discovery.)
# With "four", a fourth side d joins them the same way, at 10.213.79.4.
#
# Every process is stopped by its id and the namespaces are removed, also
# when the set-up fails or the script is told to stop. Every wait is bounded.
# Exits 1 with one line on standard error when the set-up fails, 2 when
# network namespaces cannot be made here (not root, or no iproute2).
set -u

dir=${1:-}
cli=${2:-}
lan=${3:-}
server_a=
sides="a b"
if [ "$lan" = three ]; then
  lan=
  sides="a b c"
elif [ "$lan" = four ]; then
  lan=
  sides="a b c d"
fi
if [ "$lan" = lan-server ]; then
  lan=lan
  server_a=yes
fi
if [ -z "$dir" ] || [ ! -d "$dir" ] || [ -z "$cli" ] || [ ! -x "$cli" ]; then
  echo "usage: two_devices.sh DIR CLI" >&2
  exit 64
fi
dir=$(cd "$dir" && pwd)

# shellcheck source-path=SCRIPTDIR/../.. source=testing/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../testing/netns.sh"

stop_side() {
  f="$dir/$1/pid"
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  if [ -n "$pid" ] && running "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    # Ten seconds by the clock: on a loaded machine each look costs far
    # more than its pause.
    until_s=$((SECONDS + 10))
    while running "$pid" && [ "$SECONDS" -lt "$until_s" ]; do
      sleep 0.05
    done
    if running "$pid"; then kill -KILL "$pid" 2>/dev/null; fi
  fi
  wait "$pid" 2>/dev/null
  rm -f "$f"
}

down() {
  trap - EXIT HUP INT TERM
  stop_side a
  stop_side b
  stop_side c
  stop_side d
  stop_pids "$dir"/?/avahi.pid "$dir"/?/dbus.pid "$dir"/?/holder.pid
  netns_del "$dir" a b c d hub
}

fail() {
  echo "two_devices: $*" >&2
  down
  exit 1
}

trap 'down; exit 1' HUP INT TERM
trap 'down' EXIT

for tool in ip ss; do
  command -v "$tool" >/dev/null 2>&1 || { echo "two_devices: $tool is missing" >&2; exit 2; }
done

# A port nothing listens on outside the namespaces, so that a listener seen
# there later can only be one of the hosts' escaping its namespace.
free_port() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    p=$((20000 + RANDOM % 30000))
    if [ -z "$(ss -ltnH "sport = :$p" 2>/dev/null)" ] && [ "$p" != "${1:-}" ]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

tag=$$
if ! netns_add "$dir" a "kestrin-dev-a-$tag"; then
  echo "two_devices: cannot make network namespaces here" >&2
  exit 2
fi
netns_add "$dir" b "kestrin-dev-b-$tag" || fail "ip netns add failed"

port_a=$(free_port) || fail "no free port"
port_b=$(free_port "$port_a") || fail "no free port"
if [ "$sides" = "a b" ]; then
  why=$(veth_pair "kda$tag" "kestrin-dev-a-$tag" "kdb$tag" "kestrin-dev-b-$tag") || fail "$why"
else
  for side in $sides; do
    case "$side" in
      a | b) ;;
      *) netns_add "$dir" "$side" "kestrin-dev-$side-$tag" || fail "ip netns add failed" ;;
    esac
  done
  netns_add "$dir" hub "kestrin-dev-h-$tag" || fail "ip netns add failed"
  hub="kestrin-dev-h-$tag"
  ip -n "$hub" link add br0 type bridge || fail "cannot make the bridge"
  ip -n "$hub" link set br0 up || fail "cannot bring the bridge up"
  for side in $sides; do
    why=$(veth_pair "kd$side$tag" "kestrin-dev-$side-$tag" "kh$side$tag" "$hub") || fail "$why"
    ip -n "$hub" link set "kh$side$tag" master br0 || fail "cannot join the bridge"
    ip -n "$hub" link set "kh$side$tag" up || fail "cannot bring the veth up"
  done
  port_c=$(free_port "$port_a") || fail "no free port"
  [ "$port_c" != "$port_b" ] || port_c=$(free_port "$port_b") || fail "no free port"
  if [ "$sides" = "a b c d" ]; then
    port_d=
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      p=$(free_port "$port_a") || fail "no free port"
      if [ "$p" != "$port_b" ] && [ "$p" != "$port_c" ]; then
        port_d=$p
        break
      fi
    done
    [ -n "$port_d" ] || fail "no free port"
  fi
fi
for side in $sides; do
  ns=$(cat "$dir/$side/netns")
  case "$side" in
    a) addr=10.213.79.1 port=$port_a ;;
    b) addr=10.213.79.2 port=$port_b ;;
    c) addr=10.213.79.3 port=$port_c ;;
    *) addr=10.213.79.4 port=$port_d ;;
  esac
  why=$(veth_up "$ns" "kd$side$tag" "$addr") || fail "$why"
  echo "$addr" >"$dir/$side/addr"
  echo "$port" >"$dir/$side/port"
  for sub in home data run keys; do
    mkdir -p "$dir/$side/$sub" || fail "cannot make $dir/$side/$sub"
  done
  chmod 0700 "$dir/$side/run"
done

# Runs kestrin-cli for one side, in the side's namespace, with the side's
# own environment; the rest of the arguments are kestrin-cli's.
side_env() {
  s=$1
  echo "HOME=$dir/$s/home XDG_DATA_HOME=$dir/$s/data XDG_RUNTIME_DIR=$dir/$s/run" \
    "KESTRIN_HOST=$dir/$s/host.sock KESTRIN_SYNC_PORT=$(cat "$dir/$s/port")" \
    "KESTRIN_KEY_BACKUP=$dir/$s/keys DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kestrin-no-bus"
}

# How a side's programs enter its namespaces.
enter_side() {
  if [ -f "$dir/$1/holder.pid" ]; then
    echo "nsenter --target $(cat "$dir/$1/holder.pid") --mount --net --"
  else
    echo "ip netns exec $(cat "$dir/$1/netns")"
  fi
}

start_side() {
  s=$1
  : >"$dir/$s/watch.out"
  ready="control channel ready"
  # What a test adds to the side's environment: DIR/X/env, one NAME=VALUE a line.
  extra=()
  if [ -f "$dir/$s/env" ]; then mapfile -t extra <"$dir/$s/env"; fi
  if [ "$s" = a ] && [ -n "$server_a" ]; then
    # The server's console says it is up (its setup line, or that it cannot start).
    ready="setup page: "
    # shellcheck disable=SC2046
    $(enter_side "$s") env $(side_env "$s") "${extra[@]}" KESTRIN_SETUP_PORT=47111 "$cli" \
      server --data "$dir/$s/srv" --name "Kestrin NAS" \
      </dev/null >>"$dir/$s/watch.out" 2>>"$dir/$s/watch.err" &
  else
    # shellcheck disable=SC2046
    $(enter_side "$s") env $(side_env "$s") "${extra[@]}" "$cli" --key-store none \
      --key-backup "$dir/$s/keys" watch "$dir/$s/vault" \
      </dev/null >>"$dir/$s/watch.out" 2>>"$dir/$s/watch.err" &
  fi
  echo $! >"$dir/$s/pid"
  # Ready when its control channel is (30 s at most).
  n=0
  while ! grep -q "$ready" "$dir/$s/watch.out" 2>/dev/null; do
    if ! running "$(cat "$dir/$s/pid")" || [ "$n" -ge 600 ]; then
      echo "side $s's watch did not come up: $(tail -n 3 "$dir/$s/watch.err" | tr '\n' ' ')"
      return 1
    fi
    sleep 0.05
    n=$((n + 1))
  done
  return 0
}

if [ "$lan" = lan ]; then
  for tool in unshare nsenter dbus-daemon dbus-send avahi-daemon; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing"
  done
  for side in a b; do
    lan_up "$(cat "$dir/$side/netns")" "kestrin-dev-$side" "$dir/$side" 3600 20 \
      >"$dir/$side/lan.why" ||
      fail "the $side side's LAN discovery did not come up: $(cat "$dir/$side/lan.why")"
  done
fi

for side in $sides; do
  if [ "$side" != a ] || [ -z "$server_a" ]; then
    # shellcheck disable=SC2046
    env $(side_env "$side") "$cli" --key-store none --key-backup "$dir/$side/keys" \
      create "$dir/$side/vault" >/dev/null 2>"$dir/$side/create.err" ||
      fail "cannot create side $side's vault: $(tail -n 1 "$dir/$side/create.err")"
  fi
  why=$(start_side "$side") || fail "$why"
done

echo ready
while read -r -t 300 command which; do
  case "$command" in
    quit) break ;;
    ping) echo ok ;;
    stop | start)
      case " $sides " in
        *" $which "*) ;;
        *)
          echo "failed: no side $which"
          continue
          ;;
      esac
      if [ "$command" = stop ]; then
        stop_side "$which"
        echo ok
      elif [ -f "$dir/$which/pid" ] && running "$(cat "$dir/$which/pid")"; then
        echo "failed: side $which runs"
      elif why=$(start_side "$which"); then
        echo ok
      else
        echo "failed: $why"
      fi
      ;;
    *) echo "failed: unknown command $command" ;;
  esac
done
down
exit 0
