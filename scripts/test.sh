#!/bin/bash
# Runs the whole test suite under Wine (sets up and builds first).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${MORVANE_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
sh "$ROOT/scripts/wine_prefix.sh" "$WINEPREFIX"
status=0
# Wine serialises much through one wineserver: more parallel tests than this
# only stretch the time every child command takes.
jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4
# A test that fails is run once more: a fault fails both times, while a
# machine at full load can stretch one of Wine's timings past a test's wait.
ctest --test-dir "$BUILD" -j"$jobs" --output-on-failure --timeout 300 --repeat until-pass:2 "$@" || status=$?
wineserver -k >/dev/null 2>&1 || true
exit $status
