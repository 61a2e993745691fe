#!/bin/sh
# Builds a Flutter application's windows/ folder around this package as the
# Flutter tool does, from a clean folder, and runs the installed program.
#
#   run.sh APP_DIR PACKAGE_DIR WORK_DIR TOOLCHAIN_FILE GENERATOR
#
# APP_DIR: the application's template (tests/mock_app/app); PACKAGE_DIR: the
# package's windows/ folder (this repository). Everything is made below
# WORK_DIR, which is emptied first. The program runs through
# scripts/run_wine_test.sh of the package.
set -eu
app="$1"; pkg="$2"; work="$3"; toolchain="$4"; generator="$5"

fail() { echo "FAILED: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cp -R "$app" "$work/app"
ephemeral="$work/app/windows/flutter/ephemeral"
# What `flutter pub get` and the Flutter tool leave: a link to each plugin
# package (whose windows/ folder is this repository) and the configuration.
mkdir -p "$ephemeral/.plugin_symlinks/morvane_vless_windows"
ln -s "$pkg" "$ephemeral/.plugin_symlinks/morvane_vless_windows/windows"
printf 'set(FLUTTER_STANDIN_DIR "%s")\n' "$pkg/tests/fakes/flutter" >"$ephemeral/generated_config.cmake"

cmake -S "$work/app/windows" -B "$work/build" -G "$generator" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$work/install" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ||
  fail "configure"
cmake --build "$work/build" -j4 || fail "build"
cmake --install "$work/build" || fail "install"

for f in mor_vane.exe morvane_vless_windows_plugin.dll tunnel_service.exe flutter_windows.dll; do
  [ -f "$work/install/$f" ] || fail "$f is not in the install folder"
done
echo "installed side by side: $(cd "$work/install" && ls | tr '\n' ' ')"

# The SDK's headers reach our sources as system headers (ours warn as errors,
# Flutter's would not pass), and none of our sources got the application's
# standard settings.
standin_include="$pkg/tests/fakes/flutter/include"
ours=$(grep '"command"' "$work/build/compile_commands.json" | grep ' plugins/morvane_vless_windows/' ) ||
  fail "no compile command of the package"
echo "$ours" | grep '/plugin/' | grep -v -- "-isystem $standin_include" >/dev/null &&
  fail "a plugin source sees the Flutter headers as its own"
echo "$ours" | grep -- '-fno-exceptions' >/dev/null && fail "apply_standard_settings() reached our targets"
echo "$ours" | grep -- '-Werror' >/dev/null || fail "our own warning flags are missing"

sh "$pkg/scripts/run_wine_test.sh" "$work/install/mor_vane.exe" >"$work/run.txt" 2>&1 || {
  cat "$work/run.txt"
  fail "mor_vane.exe"
}
cat "$work/run.txt"
grep -q "reply isProcessElevated success" "$work/run.txt" || fail "no answer to the method call"
echo "PASSED"
