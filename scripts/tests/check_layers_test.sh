#!/usr/bin/env bash
# Runs scripts/check_layers.sh on small trees, each with one include planted,
# and checks that it passes or fails as the layering says.
# Usage: check_layers_test.sh [<source root>]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
check="$root/scripts/check_layers.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-layers-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# A tree with the library table, an engine in two layers, a sync library
# with two sub-folders, and one clean file in each place.
make_tree() {
  local t=$1
  mkdir -p "$t"/{base,engine/core,engine/vault,engine/blocks/tests,engine/restore,sync/net,sync/service,host,cli}
  cat >"$t/CMakeLists.txt" <<'CM'
foreach(dir base engine sync host cli)
  add_subdirectory(${dir})
endforeach()
CM
  cat >"$t/sync/CMakeLists.txt" <<'CM'
foreach(layer net
              service)
  list(APPEND _present ${layer})
endforeach()
foreach(layer ${_present})
  add_subdirectory(${layer})
endforeach()
CM
  echo '#pragma once' >"$t/base/bytes.h"
  printf '#include "base/bytes.h"\n' >"$t/engine/core/error.h"
  printf '#include "engine/core/error.h"\n' >"$t/engine/vault/vault.h"
  printf '#include "engine/core/error.h"\n' >"$t/engine/restore/restore.h"
  printf '#include "engine/core/error.h"\n' >"$t/engine/blocks/blocks.h"
  printf '#include "engine/restore/restore.h"\n' >"$t/engine/blocks/tests/blocks_test.cpp"
  printf '#include "engine/vault/vault.h"\n' >"$t/sync/net/net.h"
  printf '#include "sync/net/net.h"\n' >"$t/sync/service/service.h"
  printf '#include "sync/service/service.h"\n#include <vector>\n' >"$t/host/host.h"
  printf '#include "host/host.h"\n#include "engine/vault/vault.h"\n' >"$t/cli/lib.h"
}

failures=0
# case <name> <expected exit> <file> <line to add>
case_() {
  local name=$1 expected=$2 file=$3 line=$4
  local t="$scratch/$name"
  make_tree "$t"
  if [ -n "$file" ]; then
    mkdir -p "$(dirname "$t/$file")"
    printf '%s\n' "$line" >>"$t/$file"
  fi
  local got=0 out
  out=$(bash "$check" "$t" 2>&1) || got=$?
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: exit $got, expected $expected"
    echo "$out" | sed 's/^/  /'
    failures=$((failures + 1))
  elif [ "$expected" != 0 ] && ! grep -q "${file:-CMakeLists.txt}" <<<"$out"; then
    echo "FAIL $name: the fault does not name $file"
    echo "$out" | sed 's/^/  /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_ clean_tree 0 "" ""
case_ engine_includes_cli 1 engine/vault/vault.h '#include "cli/lib.h"'
case_ base_includes_engine 1 base/bytes.h '  #  include "engine/core/error.h"'
case_ host_includes_cli_in_a_test 1 host/tests/host_test.cpp '#include "cli/lib.h"'
case_ cli_includes_base 0 cli/lib.h '#include "base/bytes.h"'
case_ engine_layer_includes_a_later_one 1 engine/core/error.h '#include "engine/vault/vault.h"'
case_ engine_test_uses_its_harness 0 engine/blocks/tests/blocks_test.cpp '#include "engine/restore/restore.h"'
case_ engine_file_outside_the_layers 1 engine/misc/thing.h '#pragma once'
case_ sync_layer_includes_a_later_one 1 sync/net/net.h '#include "sync/service/service.h"'
case_ sync_file_outside_the_layers 1 sync/extra/thing.cpp '#include "sync/net/net.h"'
case_ cli_includes_an_internal_host_header 1 cli/lib.h '#include "host/place_internal.h"'
case_ host_test_includes_its_internal_header 0 host/tests/host_test.cpp '#include "host/place_internal.h"'
case_ system_header_is_not_looked_at 0 base/bytes.h '#include <cli/lib.h>'
case_ commented_include_is_not_looked_at 0 base/bytes.h '// #include "cli/lib.h"'

if ((failures)); then
  echo "check_layers: $failures case(s) failed"
  exit 1
fi
echo "check_layers: every case as expected"
