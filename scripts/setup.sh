#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, when any is missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ libgtest-dev libgmock-dev libcli11-dev   # the build and the tests
  libboost1.81-dev libssl-dev                                    # velkind: Boost.Beast over Boost.Asio, TLS
  libpq-dev postgresql                                           # the PostgreSQL store; a real server in its tests
  libyaml-cpp-dev                                                # the files people write: a fleet
  strace time curl openssl acl attr                              # faults, memory, HTTPS, ACLs in the tests; the demo
  clang-19 libclang-rt-19-dev                                    # the fuzz targets (libFuzzer)
  libbenchmark-dev libsimdjson-dev nlohmann-json3-dev jq python3 # benchmarks and their peers
  chromium                                                       # the status page in a real browser
  dpkg-dev lintian man-db bash-completion zsh fish tmux           # the package, its manual pages and completions
  g++-aarch64-linux-gnu qemu-user-static                          # arm64: the cross build, its tests under qemu
  libssl-dev:arm64 libboost1.81-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libpq5:arm64 libyaml-cpp0.7:arm64
)
# The arm64 libraries install beside this machine's (multiarch).
if ! dpkg --print-foreign-architectures | grep -qx arm64; then dpkg --add-architecture arm64; fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
