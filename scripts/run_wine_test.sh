#!/bin/sh
# Runs one test executable under Wine with its output going to a file first.
# Wine may leave a console host of an ended child behind for a while; it must
# hold that file, not ctest's pipe, or the finished test would wait for it.
exe="$1"; shift
out="$(mktemp)"
wine "$exe" "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
