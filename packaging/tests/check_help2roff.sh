#!/usr/bin/env bash
# help2roff.py on a help text with what roff would eat or change: lines
# that start with "." or "'", backslashes, quotes, minus signs, options
# with hyphens, a list, an option that touches its text.  The page must
# still say the help's words (check_man.sh), options must be minus signs.
#
#   check_help2roff.sh HELP2ROFF TEMPLATE [PYTHON]
set -uo pipefail

help2roff="$1" template="$2" python="${3:-python3}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/help.txt" <<'HELP'
Usage: qfpsd COMMAND ARGS...
       qfpsd --version
A description with a backslash \ in it, 'quotes', `ticks` and "quotes",
.a line that starts with a dot, and 1 - 2 = -1.

Commands:
qfpsd convert IN... [-o DIR] [--dry-run N]
              [--flag]
  Prose of the command.
  'A line that starts with a quote.
  .and one that starts with a dot; non-empty stays a word.
  --dry-run N  an option with a hyphen in its name,
               going on here.
  -o DIR       a short one.
    x.png      an entry of a list
               going on.
    \back      an entry with a backslash
  --flag the flag, touching its text.
  After the list.

qfpsd sample OUT.psd
  Nothing else.
HELP
cat >"$work/qfpsd" <<TOOL
#!/bin/sh
case "\$1" in
  --version) echo "qfpsd 9.8.7 (test)" ;;
  *) cat "$work/help.txt" ;;
esac
TOOL
chmod +x "$work/qfpsd"

"$python" "$help2roff" "$work/qfpsd" "$template" "$work/qfpsd.1" || exit 1
grep -qF '\fB\-\-dry\-run\fR \fIN\fR' "$work/qfpsd.1" ||
  { echo "check_help2roff: FAIL: --dry-run N is not a tag of minus signs"; exit 1; }
bash "$here/check_man.sh" "$work/qfpsd.1" "$work/qfpsd"
