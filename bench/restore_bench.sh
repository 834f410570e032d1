#!/usr/bin/env bash
# Runs bench/restore_bench (restore of a 1 GiB file against cp and restic).
# Installs restic from Debian when it is missing; needs a configured build/.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v restic >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q --no-install-recommends restic
fi
cmake --build build --target restore_bench
export KESTRIN_BENCH_DIR=${KESTRIN_BENCH_DIR:-$PWD/build}
exec build/bench/restore_bench "$@"
