#!/usr/bin/env bash
# Builds and runs every test twice, in an optimised build and in one with AddressSanitizer and
# UndefinedBehaviorSanitizer (the latter with the portable paths in place of SSE2), runs velkind's
# end-to-end tests against a velkind built with ThreadSanitizer, tries the Debian package on this
# machine, cross-builds for arm64 and runs its unit tests and a session under qemu, then runs the
# fuzz targets for a short while.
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

# With the plain loops that stand in for SSE2 where a processor has none (arm64): the optimised
# build above tests the SSE2 paths, this one the portable paths, under the sanitizers.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKIN_SANITIZE=ON -DVELKIN_PORTABLE=ON -DVELKIN_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# velkind's threads (the commit thread, the server's, the deliverer's) under ThreadSanitizer: its
# end-to-end tests against a velkind so built; any report fails the test that ran it.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKIN_TSAN=ON -DVELKIN_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target velkind_e2e_tests
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^(VelkindTest|VelkindJournalTest|DeliveryTest|ServiceTest|ShutdownTest|LogLimiterTest|AccessTest|EdgeTest|OutboxTest|OutboxCommitTest|LifecycleTest|RoutingTest|QuietAlertingTest|StoreTest|SharedStoreTest)\.'

# arm64: the cross build, its unit tests and a session under qemu, its Debian package.
./scripts/arm64-test.sh

# Each fuzz target for half a minute; any finding fails the run.
./fuzz/run.sh "${FUZZ_SECONDS:-30}"
