#!/usr/bin/env bash
# Sets up, builds and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache hits across checkouts of the same tree in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# CMAKE_BUILD_PARALLEL_LEVEL caps the compile jobs (cmake reads it) and the
# test jobs alike; by default every core is used.
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

scripts/setup.sh
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

# Fuzz targets of the readers of outside input, built with clang and run briefly.
if command -v clang++-16 >/dev/null 2>&1 && grep -rqs --include=CMakeLists.txt kestrin_fuzz \
     base engine codec unicode_normalize worker ipc capped_worker pack sync remote cli; then
  if [ ! -f build-fuzz/build.ninja ]; then
    launcher=()
    if command -v ccache >/dev/null 2>&1; then
      launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DKESTRIN_FUZZ=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
  fi
  cmake --build build-fuzz --target fuzz_all
  # The fuzz targets remove the scratch folders they make: any left behind
  # fails the run.
  scratch() { find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'kestrin-*-fuzz-*' | sort; }
  before=$(scratch)
  ctest --test-dir build-fuzz --output-on-failure -j"$jobs" --timeout 600
  left=$(comm -13 <(echo "$before") <(scratch))
  if [ -n "$left" ]; then
    echo "fuzz targets left scratch folders behind:" >&2
    echo "$left" >&2
    exit 1
  fi
fi

# The tests of the libraries that talk to real peers and servers, built again
# with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/: a
# sanitizer report or a failing test fails the run.
scripts/sanitize_tests.sh
