#!/bin/sh
# Creates (once) and warms the Wine prefix the tests run in, and keeps a
# wineserver alive for the run. No debugger ever starts on a crash.
set -e
. "$(dirname "$0")/utf8_locale.sh"
# The prefix: the argument, else the caller's WINEPREFIX, else the build
# tree's (MORVANE_DEFAULT_WINEPREFIX, as ctest gives it).
PREFIX="${1:-${WINEPREFIX:-${MORVANE_DEFAULT_WINEPREFIX:-}}}"
if [ -z "$PREFIX" ]; then echo "wine_prefix.sh: no prefix given" >&2; exit 2; fi
export WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
if [ ! -f "$PREFIX/system.reg" ]; then
  mkdir -p "$PREFIX"
  wineboot -i </dev/null >/dev/null 2>&1 || true
  wineserver -w || true
  # A crash must end the process at once, never start winedbg.
  wine reg add 'HKCU\Software\Wine\DllOverrides' /v winedbg.exe /d disabled /f </dev/null >/dev/null 2>&1
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 0 /f </dev/null >/dev/null 2>&1
fi
# Windows without a display (the plugin's test host has a real top-level
# window): Wine's null graphics driver. Wine's desktop process reads it when it
# starts, so a prefix that had another driver is restarted once.
if ! grep -q '"Graphics"="null"' "$PREFIX/user.reg" 2>/dev/null; then
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 || true
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
fi
# A persistent wineserver, and Wine's background processes started with their
# output away from ctest's pipes.
wineserver -p </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
echo "wine prefix ready: $PREFIX"
