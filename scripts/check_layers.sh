#!/usr/bin/env bash
# Checks the layering of the source tree.
#
# Libraries: the folders of the foreach loop in the top CMakeLists.txt, in
# that order, bottom-up. A file of one library (its tests and fuzz targets
# included) includes no header of a library listed after its own.
#
# Internal headers: a header named `*_internal.h` is included only by the
# files of its own library (its tests included).
#
# Layers inside a library: engine/ (the layer list below), and every library
# whose CMakeLists.txt adds its sub-folders from one foreach list (sync/,
# remote/): every file sits in one of the listed sub-folders and includes no
# header of a sub-folder listed after its own.
#
# Usage: check_layers.sh [<source root>]; exits 1 and names each fault.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
[ -f CMakeLists.txt ] || { echo "no CMakeLists.txt under $root"; exit 2; }

# The words of the first `foreach(<var> ...)` of a CMakeLists.txt, without the
# loop variable.
foreach_list() {
  awk -v var="$2" '
    !found && $0 ~ "^[[:space:]]*foreach[[:space:]]*\\([[:space:]]*" var "[[:space:]]" { found = 1; text = "" }
    found { text = text " " $0; if ($0 ~ /\)/) { sub(/\).*/, "", text); print text; exit } }
  ' "$1" | sed -E "s/^[[:space:]]*foreach[[:space:]]*\([[:space:]]*$2[[:space:]]+//"
}

read -r -a LIBRARIES <<<"$(foreach_list CMakeLists.txt dir)"
((${#LIBRARIES[@]})) || { echo "CMakeLists.txt: no foreach(dir ...) list of libraries"; exit 2; }

# The engine's layers, bottom-up.
ENGINE_LAYERS=(core storage crypto index blocks restore capture upkeep vault)
# Tests may use one layer above their own as a harness, where named here:
# block tests read back what they stored through a restore, and relocation is
# tried on whole vaults.
declare -A ENGINE_TEST_HARNESS=([blocks]=restore [upkeep]=vault)

faults=0
fault() {
  echo "$1"
  faults=$((faults + 1))
}

# Every quoted include of the given files as "file:line:target", the target
# being the path inside the quotes.
includes() {
  grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$@" 2>/dev/null |
    sed -E 's/^([^:]*):([0-9]+):[^"]*"([^"]*)".*/\1:\2:\3/' || true
}

sources_of() {
  find "$1" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.cc' \) -print0 |
    sort -z
}

# ---- libraries, and the internal headers of each ----------------------------------------

declare -A lib_rank
for i in "${!LIBRARIES[@]}"; do lib_rank[${LIBRARIES[$i]}]=$i; done

for lib in "${LIBRARIES[@]}"; do
  [ -d "$lib" ] || continue
  mapfile -d '' files < <(sources_of "$lib")
  ((${#files[@]})) || continue
  while IFS=: read -r file n target; do
    [ -n "$file" ] || continue
    if [[ $target == *_internal.h && $target != "$lib"/* ]]; then
      fault "$file:$n: $lib/ includes $target, which only ${target%%/*}/ may include"
    fi
    used=${target%%/*}
    [[ $target == */* && -n ${lib_rank[$used]+x} ]] || continue
    if ((lib_rank[$used] > lib_rank[$lib])); then
      fault "$file:$n: $lib/ includes $target from the later library $used/"
    fi
  done < <(includes "${files[@]}")
done

# ---- layers inside a library --------------------------------------------------------------

# check_sublayers <library> <harness map name> <layer...>
check_sublayers() {
  local lib=$1 harness_map=$2
  shift 2
  local -a layers=("$@")
  local -A rank=()
  local i
  for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
  local -n harness_of=$harness_map

  local -a sources=()
  local file rel layer
  while IFS= read -r -d '' file; do
    rel=${file#"$lib"/}
    if [[ $rel != */* ]]; then
      [ "$rel" = CMakeLists.txt ] || fault "$file: not inside a layer folder of $lib/"
      continue
    fi
    layer=${rel%%/*}
    if [ -z "${rank[$layer]+x}" ]; then
      fault "$file: $lib/$layer/ is not a layer (${layers[*]})"
      continue
    fi
    case $file in *.h | *.cpp | *.c | *.cc) sources+=("$file") ;; esac
  done < <(find "$lib" -type f -print0 | sort -z)
  ((${#sources[@]})) || return 0

  local n target inner used harness
  while IFS=: read -r file n target; do
    [ -n "$file" ] || continue
    [[ $target == "$lib"/* ]] || continue
    rel=${file#"$lib"/}
    layer=${rel%%/*}
    harness=""
    [[ $rel == */tests/* ]] && harness=${harness_of[$layer]:-}
    inner=${target#"$lib"/}
    used=${inner%%/*}
    if [[ $inner != */* || -z ${rank[$used]+x} ]]; then
      fault "$file:$n: includes $target, which is in no layer folder"
    elif ((rank[$used] > rank[$layer])) && [ "$used" != "$harness" ]; then
      fault "$file:$n: $layer/ includes $target from the later layer $used/"
    fi
  done < <(includes "${sources[@]}")
}

declare -A NO_HARNESS=()
if [ -d engine ]; then
  check_sublayers engine ENGINE_TEST_HARNESS "${ENGINE_LAYERS[@]}"
fi
for lib in "${LIBRARIES[@]}"; do
  [ "$lib" != engine ] && [ -f "$lib/CMakeLists.txt" ] || continue
  # A library whose CMakeLists.txt loops over its sub-folders keeps their order.
  var=$(sed -nE 's/^[[:space:]]*foreach[[:space:]]*\([[:space:]]*([a-z_]+)[[:space:]].*/\1/p' \
    "$lib/CMakeLists.txt" | head -n 1)
  [ -n "$var" ] || continue
  grep -qE "add_subdirectory[[:space:]]*\([[:space:]]*\\\$\{$var\}" "$lib/CMakeLists.txt" || continue
  read -r -a sublayers <<<"$(foreach_list "$lib/CMakeLists.txt" "$var")"
  check_sublayers "$lib" NO_HARNESS "${sublayers[@]}"
done

if ((faults)); then
  echo "layering: $faults fault(s); libraries bottom-up: ${LIBRARIES[*]}"
  exit 1
fi
echo "layering: ok (${LIBRARIES[*]})"
