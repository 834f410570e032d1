#!/bin/bash
# Syncthing on the two-device set-up of bench/rounds_devices_bench: two
# network namespaces joined by a veth pair, one syncthing in each, with
# global and local discovery, relays, NAT traversal and usage reporting off
# and each device given the other's address; it keeps its normal CPU
# priority (by default it lowers its own, which on a busy machine slows
# it). Times the first sync of the same mixed tree (written by
# rounds_devices_bench tree) and the time from an edit on one side to the
# other side's copy.
#
# Not run by CI. Needs root, iproute2, python3 and Debian's syncthing
# (1.19), which the set-up script does not install:
#   apt-get install -y --no-install-recommends syncthing
#
#   bench/rounds_syncthing.sh [build folder] [small files] [large files] [MiB each] [edits]
set -u
build=${1:-build}
small=${2:-20000}
large=${3:-20}
mib=${4:-20}
edits=${5:-5}
tree_prog=$build/bench/rounds_devices_bench
command -v syncthing >/dev/null || { echo "syncthing is not installed" >&2; exit 2; }
[ -x "$tree_prog" ] || { echo "build $tree_prog first" >&2; exit 2; }

work=$(mktemp -d /tmp/kestrin-syncthing-bench-XXXXXX)
tag=$$
ns_a=kestrin-st-a-$tag
ns_b=kestrin-st-b-$tag
pid_a=
pid_b=
cleanup() {
  for p in $pid_a $pid_b; do
    kill "$p" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  ip netns del "$ns_a" 2>/dev/null
  ip netns del "$ns_b" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

ip netns add "$ns_a" && ip netns add "$ns_b" || exit 1
ip link add "ksa$tag" type veth peer name "ksb$tag" || exit 1
ip link set "ksa$tag" netns "$ns_a" && ip link set "ksb$tag" netns "$ns_b" || exit 1
for side in a b; do
  ns=kestrin-st-$side-$tag
  if [ $side = a ]; then addr=10.213.80.1; else addr=10.213.80.2; fi
  ip -n "$ns" link set "ks$side$tag" name veth0
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$addr/24" dev veth0
  ip -n "$ns" link set veth0 up
  mkdir -p "$work/$side/files"
  syncthing generate --home="$work/$side/home" --no-default-folder --skip-port-probing \
    >/dev/null 2>&1 || { echo "syncthing generate failed" >&2; exit 1; }
done
id_a=$(syncthing serve --home="$work/a/home" --device-id)
id_b=$(syncthing serve --home="$work/b/home" --device-id)

# Both configurations: the two devices by address, one shared folder.
for side in a b; do
  python3 - "$work/$side/home/config.xml" "$side" "$id_a" "$id_b" "$work/$side/files" <<'PY'
import sys
import xml.etree.ElementTree as ET
path, side, id_a, id_b, folder = sys.argv[1:]
tree = ET.parse(path)
root = tree.getroot()
addr = {"a": "tcp://10.213.80.1:22000", "b": "tcp://10.213.80.2:22000"}
for d in root.findall("device"):
    root.remove(d)
for name, dev_id in (("a", id_a), ("b", id_b)):
    d = ET.SubElement(root, "device", id=dev_id, name=name, compression="metadata",
                      introducer="false")
    ET.SubElement(d, "address").text = addr[name]
    ET.SubElement(d, "autoAcceptFolders").text = "false"
f = ET.SubElement(root, "folder", id="bench", label="bench", path=folder, type="sendreceive",
                  rescanIntervalS="3600", fsWatcherEnabled="true", fsWatcherDelayS="10")
for dev_id in (id_a, id_b):
    ET.SubElement(f, "device", id=dev_id)
o = root.find("options")
settings = {"listenAddress": addr[side], "globalAnnounceEnabled": "false",
            "localAnnounceEnabled": "false", "relaysEnabled": "false", "natEnabled": "false",
            "startBrowser": "false", "urAccepted": "-1", "crashReportingEnabled": "false",
            "autoUpgradeIntervalH": "0", "setLowPriority": "false"}
for key, value in settings.items():
    e = o.find(key)
    if e is None:
        e = ET.SubElement(o, key)
    e.text = value
gui = root.find("gui")
gui.find("address").text = "127.0.0.1:8384"
tree.write(path)
PY
done

"$tree_prog" tree "$work/a/files" "$small" "$large" "$mib" || exit 1
want=$((small + large))

count() {
  find "$1" -type f ! -name '.syncthing.*' ! -path '*/.stfolder/*' 2>/dev/null | wc -l
}

# wait_for SECONDS STEP WHAT COMMAND...: runs COMMAND every STEP seconds until
# it succeeds; ends the script when SECONDS pass first.
wait_for() {
  local limit=$1 step=$2 what=$3
  shift 3
  local deadline=$(($(date +%s) + limit))
  until "$@"; do
    if [ "$(date +%s)" -gt "$deadline" ]; then
      echo "$what" >&2
      exit 1
    fi
    sleep "$step"
  done
}
all_arrived() { [ "$(count "$work/b/files")" -ge "$want" ]; }
edit_arrived() { [ "$(cat "$work/b/files/d0/f0.txt" 2>/dev/null)" = "$text" ]; }

start=$(date +%s.%N)
ip netns exec "$ns_a" env HOME="$work/a" STNODEFAULTFOLDER=1 syncthing serve \
  --home="$work/a/home" --no-browser --no-restart >"$work/a/out" 2>&1 &
pid_a=$!
ip netns exec "$ns_b" env HOME="$work/b" STNODEFAULTFOLDER=1 syncthing serve \
  --home="$work/b/home" --no-browser --no-restart >"$work/b/out" 2>&1 &
pid_b=$!
wait_for 1800 0.2 "the first sync did not finish in 30 minutes" all_arrived
end=$(date +%s.%N)
printf 'syncthing first sync: %d files: %.2f s (load %s)\n' "$want" \
  "$(echo "$end - $start" | bc)" "$(cut -d' ' -f1-3 /proc/loadavg)"

lags=()
RANDOM=7
for i in $(seq "$edits"); do
  # As rounds_devices_bench: each edit a random 0 to 5 s after the last
  # arrived.
  sleep "$((RANDOM % 5000 / 1000)).$(printf '%03d' $((RANDOM % 1000)))"
  text="edit $i"
  t0=$(date +%s.%N)
  printf '%s' "$text" >"$work/a/files/d0/f0.txt"
  wait_for 120 0.02 "an edit did not arrive in 2 minutes" edit_arrived
  t1=$(date +%s.%N)
  lags+=("$(echo "$t1 - $t0" | bc)")
done
if [ "${#lags[@]}" -gt 0 ]; then
  median=$(printf '%s\n' "${lags[@]}" | sort -n | sed -n "$(((${#lags[@]} + 1) / 2))p")
  printf 'syncthing edit to peer: median %.2f s over %d edits (watcher delay 10 s)\n' \
    "$median" "$edits"
fi
