#!/usr/bin/env bash
# Builds the sanitizer test build (if needed) and runs the whole suite under a private X display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/test"
jobs=$(nproc)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=ON -DQEL_BUILD_BENCH=OFF
fi
cmake --build "$build" -j "$jobs"
# Named objects of earlier test runs that ended abnormally.
rm -f /dev/shm/qelt* 2>/dev/null || true
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
status=0
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j "$jobs" --timeout 600 || status=$?
# Short fixed-time fuzz runs of the readers of outside input.
if [ -x "$root/scripts/fuzz.sh" ]; then
  bash "$root/scripts/fuzz.sh" || status=$?
fi
exit $status
