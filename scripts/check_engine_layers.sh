#!/usr/bin/env bash
# Checks the layering of engine/: every file sits in one of the layer folders
# below, and includes no engine header of a layer listed after its own.
# Usage: check_engine_layers.sh [<source root>]; exits 1 and names each fault.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

# The layers, bottom-up.
LAYERS=(core storage crypto index blocks restore capture upkeep vault)
# Tests may use one layer above their own as a harness, where named here:
# block tests read back what they stored through a restore, and relocation is
# tried on whole vaults.
declare -A TEST_HARNESS=([blocks]=restore [upkeep]=vault)
# Files of engine/ itself, outside the layers.
TOP_FILES=(CMakeLists.txt)

declare -A rank
for i in "${!LAYERS[@]}"; do rank[${LAYERS[$i]}]=$i; done

faults=0
fault() {
  echo "$1"
  faults=$((faults + 1))
}

cd "$root"
[ -d engine ] || { echo "no engine/ under $root"; exit 2; }

while IFS= read -r -d '' file; do
  rel=${file#engine/}
  if [[ $rel != */* ]]; then
    ok=0
    for t in "${TOP_FILES[@]}"; do [ "$rel" = "$t" ] && ok=1; done
    ((ok)) || fault "$file: not inside a layer folder of engine/"
    continue
  fi
  layer=${rel%%/*}
  if [ -z "${rank[$layer]+x}" ]; then
    fault "$file: engine/$layer/ is not a layer (${LAYERS[*]})"
    continue
  fi
  case $file in *.h | *.cpp) ;; *) continue ;; esac
  harness=""
  [[ $rel == */tests/* ]] && harness=${TEST_HARNESS[$layer]:-}
  while IFS= read -r line; do
    n=${line%%:*}
    target=$(sed -E 's/^[^"]*"engine\/([^"]*)".*/\1/' <<<"${line#*:}")
    used=${target%%/*}
    if [[ $target != */* || -z ${rank[$used]+x} ]]; then
      fault "$file:$n: includes engine/$target, which is in no layer folder"
    elif ((rank[$used] > rank[$layer])) && [ "$used" != "$harness" ]; then
      fault "$file:$n: $layer/ includes engine/$target from the later layer $used/"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"engine/' "$file" || true)
done < <(find engine -type f -print0 | sort -z)

if ((faults)); then
  echo "engine layering: $faults fault(s); layers bottom-up: ${LAYERS[*]}"
  exit 1
fi
echo "engine layering: ok"
