#!/bin/bash
# Runs the whole test suite under Wine (sets up and builds first).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${MORVANE_BUILD_DIR:-$ROOT/build}"
. "$ROOT/scripts/utf8_locale.sh"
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
# A test that needed its second try is named at the end: it is either a
# timing in the test or a race in the product, and both are worth a look.
failed_log="$BUILD/Testing/Temporary/LastTestsFailed.log"
rm -f "$failed_log"
if ! ctest --test-dir "$BUILD" -j"$jobs" --output-on-failure --timeout 300 "$@"; then
  first_failures=""
  [ -f "$failed_log" ] && first_failures=$(cut -d: -f2- "$failed_log")
  if [ -z "$first_failures" ]; then
    status=1
  else
    echo "Running the failed tests once more:"
    printf '  %s\n' $first_failures
    ctest --test-dir "$BUILD" -j"$jobs" --output-on-failure --timeout 300 --rerun-failed || status=$?
    still=""
    [ "$status" -ne 0 ] && [ -f "$failed_log" ] && still=$(cut -d: -f2- "$failed_log")
    second_try=""
    for t in $first_failures; do
      case " $(echo $still) " in *" $t "*) ;; *) second_try="$second_try $t" ;; esac
    done
    if [ -n "$second_try" ]; then
      echo "Passed only on their second try:$second_try"
    fi
  fi
fi
wineserver -k >/dev/null 2>&1 || true
exit $status
