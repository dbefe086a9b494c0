#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 and runs each for SECONDS (default 60), starting
# from its seed corpus in fuzz/corpus/<target>. New inputs go to a scratch copy; a crash, a
# leak or a timeout fails the run and leaves the reproducer in build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKIN_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build build-fuzz -j "$(nproc)"
mkdir -p build-fuzz/findings
for target in state_reader round_trip timestamp uuid slug journal; do
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$target/." "$work/"
  echo "fuzzing $target for ${seconds}s"
  if ! build-fuzz/fuzz/fuzz_$target "$work" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="build-fuzz/findings/$target-" -print_final_stats=1 2>"build-fuzz/$target.log"; then
    tail -n 40 "build-fuzz/$target.log"
    echo "fuzz_$target found a failure; the reproducer is in build-fuzz/findings" >&2
    rm -rf "$work"
    exit 1
  fi
  grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "build-fuzz/$target.log" | tail -n 1
  rm -rf "$work"
done
