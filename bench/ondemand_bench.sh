#!/bin/sh
# Opening a 1 GiB file on a device that joined a shared folder on demand,
# fetched from one and from two devices that hold it, beside rsync from its
# daemon over the same link (the ceiling): three real watches in network
# namespaces on one bridge, made and removed by cli/tests/two_devices.sh.
# Not run by CI. Needs root, iproute2 and rsync.
#
#   bench/ondemand_bench.sh [build folder] [MiB] [runs]
#
# KESTRIN_BENCH_CORES (default 4-7) pins every process of the run (the
# watches, their workers and rsync on both ends) to those cores.
set -eu
build=${1:-build}
mib=${2:-1024}
runs=${3:-3}
cores=${KESTRIN_BENCH_CORES:-4-7}
prog=$build/bench/ondemand_bench
command -v rsync >/dev/null || { echo "rsync is not installed" >&2; exit 2; }
# A build folder not yet configured is, as scripts/setup.sh does; the
# program, kestrin-cli and kestrin-worker are brought up to date.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$(dirname "$0")/.." -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE="${KESTRIN_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
cmake --build "$build" --target ondemand_bench -j "${KESTRIN_BUILD_JOBS:-6}" | tail -n 1
echo "pinned to cores $cores; $(uptime)"
exec taskset -c "$cores" "$prog" "$mib" "$runs"
