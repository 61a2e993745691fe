#!/bin/bash
# Builds and runs one benchmark under Wine: scripts/bench.sh NAME [ARGS...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${MORVANE_BUILD_DIR:-$ROOT/build}"
NAME="$1"; shift
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" >/dev/null
# The caller's prefix when one is set, as the tests keep it; else the build tree's.
export WINEPREFIX="${WINEPREFIX:-$BUILD/wineprefix}" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
sh "$ROOT/scripts/wine_prefix.sh" "$WINEPREFIX" >/dev/null
cd "$BUILD/bench/$NAME"
wine "./$NAME.exe" "$@" </dev/null 2>&1 | tr -d '\r'
