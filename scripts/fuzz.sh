#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short fixed time on its corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=${QEL_FUZZ_SECONDS:-20}
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQEL_BUILD_FUZZ=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF
fi
targets=()
for d in "$root"/fuzz/*/; do
  [ -f "$d/CMakeLists.txt" ] && targets+=("$(basename "$d")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
cmake --build "$build" --target "${targets[@]}"
status=0
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  cp -r "$root/fuzz/$t/corpus/." "$work/" 2>/dev/null || true
  echo "== fuzz $t for ${seconds}s"
  if ! "$build/bin/$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$work" > "$build/$t.log" 2>&1; then
    echo "fuzz $t FAILED; tail of its log:"
    tail -n 40 "$build/$t.log"
    status=1
  else
    grep -E "stat::number_of_executed_units" "$build/$t.log" || true
  fi
  rm -rf "$work"
done
exit $status
