#!/usr/bin/env bash
# Checks that the Windows stand-in DLLs export every numbered operation of
# the host headers at its import number: for each declaration annotated
# "// N" after its ";" (qf_kernel.h, qf_color.h, qf_image.h), exactly one of
# the given DLLs exports the name at ordinal N.
#
#   check_pe_ordinals.sh --header qf_kernel.h [--header ...] A.dll [B.dll ...]
#
# Uses objdump from the mingw-w64 binutils ($OBJDUMP).
# Exit status: 0 as expected, 1 wrong ordinals, 2 could not check.
set -euo pipefail

headers=()
while (( $# )); do
  case "$1" in
    --header) headers+=("$2"); shift 2 ;;
    -*) echo "check_ordinals: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if (( ${#headers[@]} == 0 || $# == 0 )); then
  echo "usage: check_pe_ordinals.sh --header H [--header H ...] DLL [DLL ...]" >&2
  exit 2
fi
objdump_tool="${OBJDUMP:-i686-w64-mingw32-objdump}"

# name -> "dll@ordinal ..." over all DLLs.
declare -A exported=()
for dll in "$@"; do
  if ! table="$("$objdump_tool" -p "$dll")"; then
    echo "check_ordinals: FAIL: cannot read $dll" >&2
    exit 2
  fi
  base=$(awk '/Ordinal Base/ { print $NF; exit }' <<<"$table")
  [[ -n "$base" ]] || { echo "check_ordinals: FAIL: no export table in $dll"; exit 1; }
  while read -r index name; do
    exported["$name"]+=" $(basename "$dll")@$((index + base))"
  done < <(awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                on && /^[[:space:]]*$/ { exit }
                on { gsub(/[][]/, " "); print $1, $2 }' <<<"$table")
done

# "name number" for every numbered declaration: the name follows QF_CALL,
# the number the declaration's closing ";".
numbered="$(awk '
  /QF_CALL[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(/ {
    s = $0; sub(/.*QF_CALL[[:space:]]+/, "", s); sub(/[[:space:]]*\(.*/, "", s); name = s
  }
  name != "" && /;/ {
    if (match($0, /;[[:space:]]*\/\/[[:space:]]*[0-9]+/)) {
      n = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", n); print name, n
    }
    name = ""
  }' "${headers[@]}")"

problems=()
count=0
while read -r name number; do
  [[ -n "$name" ]] || continue
  count=$((count + 1))
  places="${exported[$name]:-}"
  read -r -a list <<<"$places"
  if (( ${#list[@]} != 1 )); then
    problems+=("$name ($number) exported ${#list[@]} times:${places:- never}")
  elif [[ "${list[0]##*@}" != "$number" ]]; then
    problems+=("$name exported as ${list[0]}, expected ordinal $number")
  else
    echo "  $name = ${list[0]}"
  fi
done <<<"$numbered"

if (( count == 0 )); then
  echo "check_ordinals: FAIL: no numbered operations found in ${headers[*]}"
  exit 2
fi
if (( ${#problems[@]} )); then
  echo "check_ordinals: FAIL:"
  printf '  %s\n' "${problems[@]}"
  exit 1
fi
echo "check_ordinals: OK: $count numbered operations at their ordinals"
