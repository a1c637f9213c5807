#!/usr/bin/env bash
# The bash completion of qfpsd, sourced into a plain bash and called as
# bash calls it: COMP_WORDS and COMP_CWORD set, COMPREPLY read back.  Then
# its commands and options against those `qfpsd --help` and
# `qfpsd help COMMAND` list, so that a new option cannot miss it.
#
#   check_completion.sh COMPLETION QFPSD
set -o pipefail

completion="$1" qfpsd="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# shellcheck source=/dev/null
source "$completion" || { echo "check_completion: FAIL: cannot source $completion"; exit 1; }
[[ "$(complete -p qfpsd 2>/dev/null)" == "complete -F _qfpsd qfpsd" ]] ||
  { echo "check_completion: FAIL: sourcing $completion does not register _qfpsd"; exit 1; }

# What the completion offers for a command line, sorted, on one line.  The
# words are split on spaces; a trailing space starts an empty word, and an
# "=" stands alone, as bash splits "--opt=VALUE".
offers() {
  local -a words
  read -r -a words <<<"$1"
  [[ "$1" == *" " ]] && words+=("")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE="$1" COMP_POINT=${#1}
  COMPREPLY=()
  _qfpsd qfpsd "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed 's:/$::' | LC_ALL=C sort -u | paste -sd ' ' -
}

expect() {
  local line="$1" want="$2" got
  got="$(offers "$line")"
  if [[ "$got" != "$want" ]]; then
    echo "check_completion: FAIL: '$line' offers '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

mkdir -p "$work/files/sub"
touch "$work/files/a.psd" "$work/files/B.PSD" "$work/files/c.png" "$work/files/notes.txt"
cd "$work/files" || exit 1

# Commands, the top-level options, help's argument.
expect "qfpsd con" "convert"
expect "qfpsd l" "layers load"
expect "qfpsd " "convert help info layers load render sample save"
expect "qfpsd --" "--help --version"
expect "qfpsd help s" "sample save"
expect "qfpsd help convert " ""
# Options of a command; "--" ends them; an unknown command has --help only.
expect "qfpsd convert --keep-g" "--keep-going"
expect "qfpsd info --" "--channel --help --json --layer --struct-size"
expect "qfpsd render -- --" ""
expect "qfpsd frobnicate --" "--help"
# Option values: the depths, nothing for a number, folders, PNG files.
expect "qfpsd save --depth " "1 24 32 8"
expect "qfpsd save --depth =" "1 24 32 8"
expect "qfpsd info --layer " ""
expect "qfpsd convert -o " "sub"
expect "qfpsd load --mask " "c.png sub"
# Operands by position (any case of .psd, folders to reach them), counted
# past options and their values.
expect "qfpsd info " "B.PSD a.psd sub"
expect "qfpsd load a.psd " "c.png sub"
expect "qfpsd load --layer 0 a.psd " "c.png sub"
expect "qfpsd layers a.psd " "sub"
expect "qfpsd save " "c.png sub"
expect "qfpsd save --depth = 8 c.png " "B.PSD a.psd sub"
expect "qfpsd convert a.psd " "B.PSD a.psd sub"

# The same commands and options as the help.
"$qfpsd" --help >"$work/help.txt" || { echo "check_completion: FAIL: $qfpsd --help failed"; exit 1; }
commands="$(sed -n '/^Commands:$/,$p' "$work/help.txt" | sed -nE 's/^qfpsd ([a-z]+).*/\1/p' |
  LC_ALL=C sort -u | paste -sd ' ' -)"
[[ -n "$commands" ]] || { echo "check_completion: FAIL: no commands in $qfpsd --help"; exit 1; }
expect "qfpsd " "$(printf '%s\n' $commands help | LC_ALL=C sort -u | paste -sd ' ' -)"
for command in $commands; do
  # The synopsis's "[--name" and the lines that describe an option.
  options="$("$qfpsd" help "$command" |
    { grep -oE '\[--?[a-z][a-z-]*|^  --?[a-z][a-z-]*'; echo --help; } |
    sed -E 's/^(\[| +)//' | LC_ALL=C sort -u | paste -sd ' ' -)"
  expect "qfpsd $command -" "$options"
done

if ((failures)); then
  echo "check_completion: $failures case(s) failed"
  exit 1
fi
echo "check_completion: ok"
