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
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
sh "$ROOT/scripts/wine_prefix.sh" "$WINEPREFIX" >/dev/null
file "$BUILD/service/tunnel_service.exe" "$BUILD/plugin/morvane_vless_windows_plugin.dll"
args=()
if [ $# -gt 0 ]; then args=("$(winepath -w "$(realpath "$1")")"); fi
cd "$BUILD/demo"
wine ./service_demo.exe "${args[@]}" </dev/null 2>&1 | tr -d '\r'
