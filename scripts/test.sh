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

# The tests of the libraries that talk to real peers and servers (sync,
# remote, worker, host), built again in a tree of their own with
# AddressSanitizer and UndefinedBehaviorSanitizer. Any report, from a test or
# from a program a test starts, fails the run. An instrumented unit takes up
# to about 400 MB to compile, a little above the plain build's 300 MB.
if [ ! -f build-asan/build.ninja ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B build-asan -G Ninja -DKESTRIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DKESTRIN_TEST_FOLDERS=sync;remote;worker;host" "${launcher[@]}"
fi
cmake --build build-asan -j"$jobs"
reports="$PWD/build-asan/sanitizer-reports"
rm -rf "$reports" && mkdir -p "$reports"
san_common="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/report"
# The tests preload a small library of their own ahead of the sanitizer's
# run time (verify_asan_link_order); leaks are reported, but for the few
# known ones of system libraries listed in the suppressions file.
ASAN_OPTIONS="$san_common:detect_leaks=1:verify_asan_link_order=0:strict_init_order=1" \
UBSAN_OPTIONS="$san_common" \
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 1200 || san_failed=1
if compgen -G "$reports/report*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$reports"/report* >&2
  exit 1
fi
if [ -n "${san_failed:-}" ]; then exit 1; fi
