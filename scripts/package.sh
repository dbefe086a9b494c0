#!/usr/bin/env bash
# Builds the Debian package (build-deb/velkin_VERSION_ARCH.deb) with the hardening flags of
# dpkg-buildflags, keeping the project's own optimisation level, and checks it with lintian.
# `package.sh arm64` cross-builds the arm64 one in build-deb-arm64.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
dir=build-deb
cross=()
if [ "${1:-}" = arm64 ]; then
  export DEB_HOST_ARCH=arm64  # dpkg-buildflags and dpkg-shlibdeps answer for arm64
  dir=build-deb-arm64
  cross=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
fi
# The hardening flags without the optimisation level (the project's own stays) and without -g:
# the package's programs are stripped (CPACK_STRIP_FILES), so debug information would only cost
# the build its time.
flags() { dpkg-buildflags --get "$1" | sed -E 's/(^| )-(O[0-9s]|g)\b//g'; }
cmake --no-warn-unused-cli -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF -DVELKIN_BENCH=OFF "${cross[@]}" \
  -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_CXX_FLAGS=$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" >/dev/null
cmake --build "$dir" -j "$(nproc)"
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/velkin_*.deb)
lintian --fail-on error,warning --tag-display-limit 0 "$deb"
echo "$deb"
