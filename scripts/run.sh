#!/bin/bash
# Sets up, builds both deliverables and runs the main job under Wine.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${MORVANE_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
sh "$ROOT/scripts/wine_prefix.sh" "$WINEPREFIX" >/dev/null
file "$BUILD/service/tunnel_service.exe" "$BUILD/plugin/morvane_vless_windows_plugin.dll"
echo | wine "$BUILD/service/tunnel_service.exe" --console || true
