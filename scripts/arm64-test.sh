#!/usr/bin/env bash
# arm64 on this x86-64 machine: the arm64 Debian package cross-built (cmake/aarch64-linux-gnu.cmake)
# and checked with lintian, the libraries' unit tests built beside it, the unit tests and a
# session of the package's programs run under qemu-user, the files each architecture writes read
# and rewritten byte for byte by the other. Uses the x86-64 programs in build/.
# velkind listens on a free loopback port and is stopped whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
unit_tests=(libs/core-error/brask_error_tests libs/core-contracts/brask_contracts_tests
            libs/records/velkin_contracts_tests libs/engine/velkin_engine_tests
            libs/state-store/velkin_state_store_tests libs/command-line/velkin_command_line_tests)
# The package's build (hardened as Debian builds it) serves the session too: its unit tests are
# added to it, and the libraries are built once.
./scripts/package.sh arm64 >/dev/null
cmake -S . -B build-deb-arm64 -DVELKIN_TESTS=ON >/dev/null
cmake --build build-deb-arm64 -j "$(nproc)" --target "${unit_tests[@]##*/}"
cmake --build build -j "$(nproc)" --target velkinctl velkin
for t in "${unit_tests[@]}"; do qemu-aarch64-static "build-deb-arm64/$t" --gtest_brief=1; done

arm=$PWD/build-deb-arm64/apps
x86=$PWD/build/apps
work=$(mktemp -d)
velkind=
stop() {
  [ -n "$velkind" ] && kill "$velkind" 2>/dev/null && wait "$velkind" 2>/dev/null
  rm -rf "$work"
}
trap stop EXIT
cd "$work"
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
ctl() { qemu-aarch64-static "$arm/cli/velkinctl" "$@"; }

db=$(ctl --json component-add orders-db --kind database | jq -r .component)
api=$(ctl --json component-add orders-api --depends-on "$db" | jq -r .component)
ctl beat "$db" --status major_outage --sequence 1 >/dev/null
ctl beat "$api" --status operational --sequence 18446744073709551615 >/dev/null
check "arm64: a failing dependency degrades" \
  test "$(ctl --json status | jq -r '.[] | select(.name == "orders-api") | .effective')" = Degraded
ctl alert-add "$db" >/dev/null
check "arm64: a rule fires" test "$(ctl --json alert-eval | jq .fired)" = 1
ctl incident-open "$db" >/dev/null
ctl maintenance "$api" --minutes 30 --title "disk upgrade" >/dev/null
check "both read the file alike" test "$("$x86/cli/velkinctl" --json summary)" = "$(ctl --json summary)"
# A run that changes nothing (the rule within its cooldown) saves the same bytes on both.
cp velkin.json written.json
ctl alert-eval >/dev/null
check "arm64 rewrites the file byte for byte" cmp -s velkin.json written.json
"$x86/cli/velkinctl" alert-eval >/dev/null
check "x86-64 rewrites the arm64 file byte for byte" cmp -s velkin.json written.json

qemu-aarch64-static "$arm/velkind/velkind" --state velkin.json --listen 127.0.0.1:0 >velkind.out 2>velkind.log &
velkind=$!
for _ in $(seq 300); do
  [ -s velkind.out ] && break
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' velkind.out)
check "arm64: velkind listens" test -n "$address"
check "arm64: velkind takes a beat" curl -fsS -o /dev/null -X POST "http://$address/beat/$db?status=operational"
check "arm64: no sequence follows the largest (409)" \
  test "$(curl -sS -o /dev/null -w '%{http_code}' -X POST "http://$address/beat/$api")" = 409
check "x86-64 reads the arm64 journal" \
  test "$("$x86/velkin/velkin" --json show orders-db | jq -r .raw)" = operational
kill -TERM "$velkind" && wait "$velkind"
velkind=
check "arm64: a stop folds the journal into the file" test -z "$(ls velkin.json.journal.* 2>/dev/null)"
check "arm64: velkin checks" test "$(qemu-aarch64-static "$arm/velkin/velkin" check)" = "OK: 1 operational, 1 maintenance"
cd - >/dev/null

check "the arm64 package is arm64" test "$(dpkg-deb -f build-deb-arm64/velkin_*_arm64.deb Architecture)" = arm64
[ "$failures" -eq 0 ] || { echo "$failures arm64 checks failed" >&2; exit 1; }
