#!/bin/sh
# Runs one test executable under Wine with its output going to a file first.
# Wine may leave a console host of an ended child behind for a while; it must
# hold that file, not ctest's pipe, or the finished test would wait for it.
# The prefix is the caller's WINEPREFIX when one is set, else the build tree's
# (MORVANE_DEFAULT_WINEPREFIX, given by ctest).
exe="$1"; shift
. "$(dirname "$0")/utf8_locale.sh"
if [ -z "${WINEPREFIX:-}" ] && [ -n "${MORVANE_DEFAULT_WINEPREFIX:-}" ]; then
  WINEPREFIX="$MORVANE_DEFAULT_WINEPREFIX"
fi
export WINEPREFIX
# The program's private temporary folder starts empty: what a run that was
# killed left there is no part of this run's "before".
[ -f "$exe" ] && rm -rf "$(dirname "$exe")/tmp"
out="$(mktemp)"
wine "$exe" "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
