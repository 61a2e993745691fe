#!/bin/bash
# Installs what a fresh Debian machine lacks for the cross build and the Wine tests.
set -euo pipefail
need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix)
command -v wine >/dev/null || need+=(wine wine64)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
# scripts/run.sh shows what the two deliverables are with file(1).
command -v file >/dev/null || need+=(file)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
# The native fuzz run of the configuration text (tests/fuzz/run.sh): clang with libFuzzer and the sanitizers.
command -v clang++ >/dev/null || need+=(clang)
{ command -v clang++ >/dev/null && [ -f "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; } ||
  need+=(libclang-rt-dev)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
