#!/usr/bin/env bash
# Runs the whole test suite N times over what is already built, to find tests
# that fail only now and then: the ctest suite of build/ and, when build-fuzz/
# has been built, the fuzz suite (with its check that no scratch folder is
# left behind), as scripts/test.sh runs them. Nothing is built or installed.
#
#   scripts/repeat_tests.sh N [-j JOBS]
#
# JOBS defaults to CMAKE_BUILD_PARALLEL_LEVEL, else every core. Each run
# prints the tests that failed; the end prints which failed in which run.
# The output of every run is kept in build/repeat-logs/. Exits non-zero when
# any run had a failure.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

usage() {
  echo "usage: scripts/repeat_tests.sh N [-j JOBS]  (N from 1 to 100)" >&2
  exit 2
}

runs=""
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
while [ $# -gt 0 ]; do
  case "$1" in
    -j) [ $# -ge 2 ] || usage; jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    *) [ -z "$runs" ] || usage; runs="$1"; shift ;;
  esac
done
if ! [[ "$runs" =~ ^[0-9]+$ && "$runs" -ge 1 && "$runs" -le 100 ]]; then usage; fi
if ! [[ "$jobs" =~ ^[0-9]+$ && "$jobs" -ge 1 ]]; then usage; fi

# Whether ninja has nothing left to build for a target of a tree.
built() { ninja -C "$1" -n "$2" 2>/dev/null | grep -q '^ninja: no work to do'; }

if ! built build all; then
  echo "build/ is not up to date: run scripts/setup.sh first" >&2
  exit 2
fi
suites=(build)
if [ -f build-fuzz/build.ninja ]; then
  if built build-fuzz fuzz_all; then
    suites+=(build-fuzz)
  else
    echo "build-fuzz/ is not up to date, so the fuzz suite is left out (scripts/test.sh builds it)"
  fi
fi
logs=build/repeat-logs
rm -rf "$logs"
mkdir -p "$logs"

# The names ctest lists under "The following tests FAILED:".
failed_in() {
  sed -n '/^The following tests FAILED:/,$p' "$1" |
    sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) ([^()]*)$/\1/p'
}

scratch() { find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'kestrin-*-fuzz-*' | sort; }

summary=()
for ((run = 1; run <= runs; run++)); do
  started=$SECONDS
  failures=()
  for suite in "${suites[@]}"; do
    log="$logs/run$run-$suite.log"
    before=$(scratch)
    # A test still running after 600 s fails as timed out, as in scripts/test.sh.
    ctest --test-dir "$suite" --output-on-failure -j"$jobs" --timeout 600 >"$log" 2>&1
    code=$?
    mapfile -t names < <(failed_in "$log")
    failures+=("${names[@]}")
    if [ "$code" -ne 0 ] && [ "${#names[@]}" -eq 0 ]; then
      failures+=("($suite: ctest exited $code without naming a test; see $log)")
    fi
    if [ "$suite" = build-fuzz ] && [ -n "$(comm -13 <(echo "$before") <(scratch))" ]; then
      failures+=("(fuzz targets left scratch folders behind)")
    fi
  done
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  if [ "${#failures[@]}" -eq 0 ]; then
    echo "run $run/$runs: passed ($((SECONDS - started)) s, load $load)"
  else
    echo "run $run/$runs: ${#failures[@]} failed ($((SECONDS - started)) s, load $load)"
    for name in "${failures[@]}"; do
      echo "  $name"
      summary+=("$name	$run")
    done
  fi
done

echo
if [ "${#summary[@]}" -eq 0 ]; then
  echo "all $runs runs passed (-j$jobs; logs in $logs)"
  exit 0
fi
echo "failures in $runs runs (-j$jobs; logs in $logs):"
# One line per test: the runs it failed in.
printf '%s\n' "${summary[@]}" | sort -t$'\t' -k1,1 -k2,2n |
  awk -F'\t' '{ runs[$1] = ($1 in runs) ? runs[$1] "," $2 : $2 }
              END { for (t in runs) printf "  %s: run %s\n", t, runs[t] }' | sort
exit 1
