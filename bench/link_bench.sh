#!/usr/bin/env bash
# The device link's throughput and handshake rate (build/bench/link_bench),
# beside OpenSSL's ChaCha20-Poly1305 on one core as the ceiling.
#   bench/link_bench.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target link_bench >/dev/null
echo "== openssl speed -evp chacha20-poly1305 (one core)"
openssl speed -seconds 3 -evp chacha20-poly1305 2>/dev/null | tail -2
echo "== link_bench"
"$build/bench/link_bench" 1 1000
