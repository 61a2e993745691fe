#!/bin/bash
# Sets up, builds both deliverables and runs the main job under Wine: the
# test build of the tunnel service installed in this build tree's Wine
# prefix with the simulated network and the doubles, a VPN session through
# the pipe (a sample configuration, or the file given as the argument), its
# status once a second, the stop, the Windows commands it ran and the check
# that the machine is as before; then the shipped tunnel_service.exe in its
# console mode under plain Wine answering a client in its folder.
#   scripts/run.sh [CONFIG.json]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${MORVANE_BUILD_DIR:-$ROOT/build}"
. "$ROOT/scripts/utf8_locale.sh"
echo "run.sh: checking the Debian packages the build and Wine need..."
"$ROOT/scripts/setup.sh"
# The first build compiles everything (a few hundred steps, several
# minutes); later ones only what changed.
echo "run.sh: building both deliverables, the tests and the doubles in $BUILD..."
"$ROOT/scripts/build.sh"
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
echo "run.sh: preparing the Wine prefix $WINEPREFIX..."
sh "$ROOT/scripts/wine_prefix.sh" "$WINEPREFIX" >/dev/null
echo "run.sh: the two deliverables:"
file "$BUILD/service/tunnel_service.exe" "$BUILD/plugin/morvane_vless_windows_plugin.dll"
args=()
if [ $# -gt 0 ]; then args=("$(winepath -w "$(realpath "$1")")"); fi
echo "run.sh: installing the test build of the service in Wine's service manager and running the demo..."
cd "$BUILD/demo"
wine ./service_demo.exe "${args[@]}" </dev/null 2>&1 | tr -d '\r'
