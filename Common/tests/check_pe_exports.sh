#!/usr/bin/env bash
# Checks the Windows module (Qfpsdu.dll) as a host binds to it: it exports
# exactly fltInfo, fltLoad and fltSave, undecorated, at ordinals 1, 2 and 3,
# each a stdcall function that pops its one 4-byte argument (`ret $0x4`);
# and it imports every operation of the toolkit DLLs by ordinal.
#
#   check_pe_exports.sh path/to/Qfpsdu.dll
#
# The tables are read with objdump from the mingw-w64 binutils ($OBJDUMP,
# default i686-w64-mingw32-objdump).
# Exit status: 0 as expected, 1 wrong exports or imports, 2 could not check.
set -euo pipefail

expected=(fltInfo fltLoad fltSave)
toolkit_dlls=(Qvkrnu.dll Qvclru.dll Qvimgclru.dll Qvimgefxu.dll qfplatform.dll)

if (( $# != 1 )); then
  echo "usage: check_pe_exports.sh path/to/Qfpsdu.dll" >&2
  exit 2
fi
dll="$1"
objdump_tool="${OBJDUMP:-i686-w64-mingw32-objdump}"
if [[ ! -f "$dll" ]]; then
  echo "check_exports: FAIL: no such file: $dll" >&2
  exit 2
fi
if ! command -v "$objdump_tool" >/dev/null 2>&1; then
  echo "check_exports: FAIL: $objdump_tool not found (install binutils-mingw-w64-i686)" >&2
  exit 2
fi
if ! headers="$("$objdump_tool" -p "$dll")"; then
  echo "check_exports: FAIL: $objdump_tool could not read $dll" >&2
  exit 2
fi

problems=()
if ! grep -q "file format pei-i386" <<<"$headers"; then
  problems+=("not a 32-bit x86 PE file")
fi

image_base=$(awk '$1 == "ImageBase" { print $2; exit }' <<<"$headers")
ordinal_base=$(awk '/Ordinal Base/ { print $NF; exit }' <<<"$headers")
if [[ -z "$image_base" || -z "$ordinal_base" ]]; then
  echo "check_exports: FAIL: no export table in $dll"
  exit 1
fi

# ordinal -> RVA from the export address table, name -> ordinal from the
# name table (whose index is the ordinal less the base).
declare -A rva_of=() ordinal_of=()
while read -r ordinal rva; do
  rva_of["$ordinal"]="$rva"
done < <(sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\] \+base\[[[:space:]]*([0-9]+)\] ([0-9a-f]+) Export RVA.*/\1 \2/p' <<<"$headers")
while read -r index name; do
  ordinal_of["$name"]=$((index + ordinal_base))
done < <(awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
              on && /^[[:space:]]*$/ { exit }
              on { gsub(/[][]/, " "); print $1, $2 }' <<<"$headers")

missing=()
for i in "${!expected[@]}"; do
  name="${expected[$i]}"
  want=$((i + 1))
  if [[ -z "${ordinal_of[$name]+x}" ]]; then
    missing+=("$name")
    continue
  fi
  ordinal="${ordinal_of[$name]}"
  if (( ordinal != want )); then
    problems+=("$name at ordinal $ordinal, expected $want")
  fi
  rva="${rva_of[$ordinal]:-}"
  if [[ -z "$rva" ]]; then
    problems+=("$name has no address")
    continue
  fi
  # The first return of the function's code: callee-pops with 4 bytes.
  start=$(( 0x$image_base + 0x$rva ))
  ret="$("$objdump_tool" -d --no-show-raw-insn --start-address="$start" \
          --stop-address=$((start + 4096)) "$dll" | grep -m1 -E $'\tret' || true)"
  ret="$(sed -E 's/.*\t(ret[^#]*).*/\1/; s/[[:space:]]+$//' <<<"$ret")"
  echo "  export $name @$ordinal: $ret"
  if [[ ! "$ret" =~ ^ret[[:space:]]+\$0x4$ ]]; then
    problems+=("$name returns with '${ret:-nothing found}', expected 'ret \$0x4' (stdcall, 4 bytes)")
  fi
done

unexpected=()
for name in "${!ordinal_of[@]}"; do
  case " ${expected[*]} " in
    *" $name "*) ;;
    *) unexpected+=("$name") ;;
  esac
done
if (( ${#unexpected[@]} )); then
  mapfile -t unexpected < <(printf '%s\n' "${unexpected[@]}" | sort)
fi
export_count=${#rva_of[@]}
if (( export_count != ${#expected[@]} )) && (( ${#unexpected[@]} == 0 )); then
  problems+=("$export_count entries in the export address table, expected ${#expected[@]}")
fi

# Imports: "DLL Name: X" and then one line per member, "<none>" for an
# import by ordinal.
declare -A by_ordinal=() by_name=()
current=""
while IFS= read -r line; do
  if [[ "$line" =~ DLL\ Name:\ (.*)$ ]]; then
    current="${BASH_REMATCH[1]}"
  elif [[ -z "${line//[[:space:]]/}" ]]; then
    current=""
  elif [[ -n "$current" && "$line" =~ ^[[:space:]]*[0-9a-f]+[[:space:]]+([0-9]+)[[:space:]]+(.+)$ ]]; then
    if [[ "${BASH_REMATCH[2]}" == "<none>" ]]; then
      by_ordinal["$current"]+=" ${BASH_REMATCH[1]}"
    else
      by_name["$current"]+=" ${BASH_REMATCH[2]}"
    fi
  fi
done <<<"$headers"

for lib in "${toolkit_dlls[@]}"; do
  [[ -n "${by_ordinal[$lib]:-}${by_name[$lib]:-}" ]] || continue
  echo "  imports from $lib by ordinal:${by_ordinal[$lib]:-}"
  if [[ -n "${by_name[$lib]:-}" ]]; then
    problems+=("imports from $lib by name:${by_name[$lib]}")
  fi
done
if [[ -z "${by_ordinal[Qvkrnu.dll]:-}" ]]; then
  problems+=("no imports from Qvkrnu.dll by ordinal")
fi

if (( ${#missing[@]} || ${#unexpected[@]} || ${#problems[@]} )); then
  msg="check_exports: FAIL:"
  (( ${#missing[@]} )) && msg+=" missing [${missing[*]}]"
  (( ${#unexpected[@]} )) && msg+=" unexpected [${unexpected[*]}]"
  for p in "${problems[@]}"; do msg+=" ($p)"; done
  echo "$msg"
  exit 1
fi
echo "check_exports: OK: exactly ${expected[*]} at ordinals 1 2 3, stdcall with 4 bytes; toolkit imports by ordinal"
