#!/usr/bin/env bash
# Checks that a built module exports exactly fltInfo, fltLoad and fltSave,
# as plain undecorated global functions, and nothing else.
#
#   check_exports.sh [--bits 32|64] path/to/libQfpsdu.so
#
# --bits also checks that the file is the ELF class the build meant to make
# (a 32-bit build that silently came out 64-bit would pass everything else).
# The symbol table is read with nm from binutils, or $NM when set.
# Exit status: 0 as expected, 1 wrong exports, 2 could not check.
set -euo pipefail

expected=(fltInfo fltLoad fltSave)
# Defined by the linker in every shared object; not part of the interface.
linker_symbols=" _init _fini _edata _end __bss_start _etext __end__ "

bits=""
while (( $# )); do
  case "$1" in
    --bits) bits="${2:-}"; shift 2 ;;
    -*) echo "check_exports: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if (( $# != 1 )); then
  echo "usage: check_exports.sh [--bits 32|64] path/to/libQfpsdu.so" >&2
  exit 2
fi
lib="$1"
nm_tool="${NM:-nm}"

if [[ ! -f "$lib" ]]; then
  echo "check_exports: FAIL: no such file: $lib" >&2
  exit 2
fi
if ! command -v "$nm_tool" >/dev/null 2>&1; then
  echo "check_exports: FAIL: $nm_tool not found (install binutils)" >&2
  exit 2
fi

# ELF identification: bytes 0-3 the magic, byte 4 the class (1 = 32-bit,
# 2 = 64-bit), bytes 18-19 the machine (3 = i386, little-endian here).
read -r -a ident <<<"$(od -An -v -t u1 -N 20 "$lib" | tr '\n' ' ')"
if (( ${#ident[@]} < 20 )) || [[ "${ident[*]:0:4}" != "127 69 76 70" ]]; then
  echo "check_exports: FAIL: not an ELF file: $lib" >&2
  exit 2
fi
case "${ident[4]}" in
  1) elf_bits=32 ;;
  2) elf_bits=64 ;;
  *) echo "check_exports: FAIL: unknown ELF class ${ident[4]}" >&2; exit 2 ;;
esac
machine=$(( ident[18] + 256 * ident[19] ))

problems=()
if [[ -n "$bits" && "$bits" != "$elf_bits" ]]; then
  problems+=("built for $elf_bits-bit, expected $bits-bit")
fi
if [[ "$elf_bits" == 32 && "$machine" != 3 ]]; then
  problems+=("32-bit but not x86 (ELF machine $machine)")
fi

if ! listing="$("$nm_tool" -D --defined-only "$lib")"; then
  echo "check_exports: FAIL: $nm_tool could not read $lib" >&2
  exit 2
fi

declare -A seen=()
while read -r _value type name _rest; do
  [[ -n "${name:-}" ]] || continue
  # nm shows ELF symbol versions as name@VER or name@@VER.  A version script
  # without a version tag gives none; anything after @ is reported, since
  # stdcall-style decoration (fltLoad@12) must not appear either.
  base="${name%%@*}"
  if [[ "$linker_symbols" == *" $base "* && "$name" == "$base" ]]; then
    continue
  fi
  seen["$name"]="$type"
done <<<"$listing"

missing=()
for want in "${expected[@]}"; do
  if [[ -z "${seen[$want]+x}" ]]; then
    missing+=("$want")
  elif [[ "${seen[$want]}" != T ]]; then
    problems+=("$want has symbol type ${seen[$want]}, expected T (global function)")
  fi
done

unexpected=()
for name in "${!seen[@]}"; do
  case " ${expected[*]} " in
    *" $name "*) ;;
    *) unexpected+=("$name") ;;
  esac
done
if (( ${#unexpected[@]} )); then
  mapfile -t unexpected < <(printf '%s\n' "${unexpected[@]}" | sort)
fi

for name in "${unexpected[@]}"; do
  # Say plainly when an export is a decorated form of one of ours.
  case "$name" in
    _flt*|flt*@*|_Z*flt*) echo "check_exports: decorated export: $name" >&2 ;;
  esac
done

echo "check_exports: $lib ($elf_bits-bit)"
for name in "${expected[@]}"; do
  [[ -n "${seen[$name]+x}" ]] && echo "  export ${seen[$name]} $name"
done

if (( ${#missing[@]} || ${#unexpected[@]} || ${#problems[@]} )); then
  msg="check_exports: FAIL:"
  (( ${#missing[@]} )) && msg+=" missing [${missing[*]}]"
  (( ${#unexpected[@]} )) && msg+=" unexpected [${unexpected[*]}]"
  for p in "${problems[@]}"; do msg+=" ($p)"; done
  echo "$msg"
  exit 1
fi
echo "check_exports: OK: exactly ${expected[*]}"
