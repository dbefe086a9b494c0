#!/usr/bin/env bash
# Builds and runs every test twice, in an optimised build and in one with AddressSanitizer and
# UndefinedBehaviorSanitizer, tries the Debian package on this machine, then runs the fuzz
# targets for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The Quick start's demo, once, so that it cannot rot.
./scripts/demo.sh

# The Debian package: built, checked with lintian, installed, used and purged again.
./scripts/package-test.sh

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKIN_SANITIZE=ON -DVELKIN_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# Each fuzz target for about a minute; any finding fails the run.
./fuzz/run.sh "${FUZZ_SECONDS:-60}"
