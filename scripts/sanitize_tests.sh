#!/usr/bin/env bash
# Builds the tests of the libraries that talk to real peers and servers
# (sync, remote, worker, host) again in build-asan/ with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them. Any report, from a test or from a
# program a test starts, fails the run. Run scripts/test.sh (or
# scripts/setup.sh) first: it installs what the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The tests of the libraries that talk to real peers and servers (sync,
# remote, worker, host), built again in a tree of their own with
# AddressSanitizer and UndefinedBehaviorSanitizer. Any report, from a test or
# from a program a test starts, fails the run. An instrumented unit takes up
# to about 400 MB to compile, a little above the plain build's 300 MB.
# Configured every time, so that a tree made before the list of folders
# changed builds the tests of the folders listed now.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-asan -G Ninja -DKESTRIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DKESTRIN_TEST_FOLDERS=sync;remote;worker;host" "${launcher[@]}" >/dev/null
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
