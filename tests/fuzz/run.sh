#!/bin/bash
# Builds the configuration text functions natively with clang and runs the
# libFuzzer target over them, starting from a corpus of the fixture
# configurations.
#
#   tests/fuzz/run.sh [SECONDS] [libFuzzer options...]
#
# SECONDS defaults to 60. A crash, a sanitizer report or a broken property
# stops the run with the offending input saved as crash-* in the work folder.
# One input may take MORVANE_FUZZ_TIMEOUT seconds of wall time (default 300:
# a loaded machine slows a sanitizer build a great deal) before it counts as
# a hang.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${MORVANE_BUILD_DIR:-$ROOT/build}/fuzz-native"
SECONDS_TO_RUN="${1:-60}"; [ $# -gt 0 ] && shift
command -v clang++ >/dev/null || { echo "clang++ is missing: run scripts/setup.sh" >&2; exit 1; }
CXX=clang++ cmake -S "$ROOT/tests/fuzz/native" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"${MORVANE_FUZZ_JOBS:-3}" >/dev/null
# The fixtures and the seeds seed the corpus; what the fuzzer finds stays in corpus/.
mkdir -p "$BUILD/corpus" "$BUILD/work"
cp "$ROOT"/tests/config/fixtures/*.json "$ROOT"/tests/fuzz/seeds/*.json "$BUILD/corpus/"
cd "$BUILD/work"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$BUILD/config_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout="${MORVANE_FUZZ_TIMEOUT:-300}" -rss_limit_mb=2048 \
  -dict="$ROOT/tests/fuzz/config.dict" -print_final_stats=1 "$@" "$BUILD/corpus"
