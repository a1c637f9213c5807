#!/usr/bin/env bash
# The man page renders without a warning and says what `qfpsd --help` says:
# the same characters in the same order (spacing aside) from SYNOPSIS to the
# page's own sections, and the version on its footer.
#
#   check_man.sh PAGE QFPSD
set -uo pipefail

page="$1" qfpsd="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "check_man: FAIL: $*"; exit 1; }

command -v man >/dev/null || fail "man not found (Debian package man-db; scripts/setup.sh installs it)"
[[ -s "$page" ]] || fail "$page is missing or empty"

LC_ALL=C MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/warnings.txt"
rc=$?
(( rc == 0 )) || fail "man -l $page exited $rc: $(cat "$work/warnings.txt")"
[[ ! -s "$work/warnings.txt" ]] || fail "man -l $page warns: $(cat "$work/warnings.txt")"
grep -q 'qfpsd convert' "$work/page.txt" || fail "the page has no 'qfpsd convert'"

"$qfpsd" --help >"$work/help.txt" || fail "$qfpsd --help failed"
version="$("$qfpsd" --version | head -n 1)"
tail -n 1 "$work/page.txt" | grep -qF "$version" || fail "the footer does not name '$version'"

# The help without its "Usage:" and "Commands:" labels; the page from its
# synopsis to its first section of its own, without the headings.
sed -e '1s/^Usage: //' -e '/^Commands:$/d' "$work/help.txt" >"$work/help-text.txt"
awk '/^SYNOPSIS$/ { on = 1; next } /^ENVIRONMENT$/ { on = 0 } on && !/^[A-Z]+$/' \
  "$work/page.txt" >"$work/page-text.txt"
if [[ "$(tr -d '[:space:]' <"$work/help-text.txt")" != "$(tr -d '[:space:]' <"$work/page-text.txt")" ]]; then
  echo "check_man: the page's words and the help's differ (help <, page >):"
  words() { tr -s '[:space:]' '\n' <"$1" | sed '/^$/d'; }
  diff <(words "$work/help-text.txt") <(words "$work/page-text.txt") | head -n 20
  fail "the page is not the help"
fi
echo "check_man: ok ($(wc -l <"$work/page.txt") lines, $version)"
