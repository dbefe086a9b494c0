#!/usr/bin/env bash
# Builds the Debian package (build-deb/velkin_VERSION_ARCH.deb) with the hardening flags of
# dpkg-buildflags, keeping the project's own optimisation level, and checks it with lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1" | sed -E 's/(^| )-O[0-9s]( |$)/ /g'; }
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF -DVELKIN_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_CXX_FLAGS=$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" >/dev/null
cmake --build build-deb -j "$(nproc)"
(cd build-deb && cpack -G DEB >/dev/null)
deb=$(ls build-deb/velkin_*.deb)
lintian --fail-on error,warning --tag-display-limit 0 "$deb"
echo "$deb"
