#!/bin/sh
# Checks what scripts/run_wine_test.sh hands to wine, with a stand-in for wine
# that prints its environment: the whole WINEDLLOVERRIDES value as ctest gives
# it, the build tree's prefix by default, a caller's WINEPREFIX kept, and a
# UTF-8 locale (C.UTF-8 unless the caller has a UTF-8 one).
runner="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cat >"$dir/wine" <<'STANDIN'
#!/bin/sh
echo "prefix=$WINEPREFIX"
echo "overrides=$WINEDLLOVERRIDES"
echo "locale=${LC_ALL:-}/${LANG:-}"
STANDIN
chmod +x "$dir/wine"
fail=0
if [ -z "${MORVANE_DEFAULT_WINEPREFIX:-}" ]; then
  echo "FAIL: ctest gives no MORVANE_DEFAULT_WINEPREFIX (a forced WINEPREFIX instead?)"; fail=1
fi
check() {  # check <label> <output> <expected line>
  if ! printf '%s\n' "$2" | grep -qxF "$3"; then
    echo "FAIL: $1: expected '$3' in:"; printf '%s\n' "$2"; fail=1
  fi
}
default="$(env -u WINEPREFIX PATH="$dir:$PATH" sh "$runner" test.exe)"
check "overrides whole" "$default" "overrides=winedbg.exe=d;mscoree=d;mshtml=d"
check "build tree prefix" "$default" "prefix=$MORVANE_DEFAULT_WINEPREFIX"
private="$(WINEPREFIX="$dir/private" PATH="$dir:$PATH" sh "$runner" test.exe)"
check "caller's prefix" "$private" "prefix=$dir/private"
none="$(env -u LANG -u LC_ALL -u LC_CTYPE PATH="$dir:$PATH" sh "$runner" test.exe)"
check "no locale" "$none" "locale=C.UTF-8/C.UTF-8"
clocale="$(env -u LC_CTYPE LC_ALL=C LANG=C PATH="$dir:$PATH" sh "$runner" test.exe)"
check "C locale" "$clocale" "locale=C.UTF-8/C.UTF-8"
own="$(env -u LC_ALL -u LC_CTYPE LANG=de_DE.UTF-8 PATH="$dir:$PATH" sh "$runner" test.exe)"
check "caller's UTF-8 locale" "$own" "locale=/de_DE.UTF-8"
[ $fail -eq 0 ] && echo "wine environment as expected"
exit $fail
