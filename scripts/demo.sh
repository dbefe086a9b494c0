#!/usr/bin/env bash
# Builds the four programs and shows them at work on a scratch state file: a velkinctl session,
# then velkind taking beats over HTTP on a free loopback port, velkin listing the fleet and
# checking it, and velkin-page writing the status page. velkind is stopped whatever happens.
# Every line goes through the shell's own descriptors, so the output is the same on a terminal
# and redirected to a file.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target velkinctl velkind velkin velkin-page
bin=$PWD/build/apps
out=$PWD/build/demo  # the page and its screenshot stay here after the demo
mkdir -p "$out"

scratch=$(mktemp -d)
velkind_pid=
stop() {
  if [ -n "$velkind_pid" ]; then
    kill -TERM "$velkind_pid" 2>/dev/null || true
    wait "$velkind_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap stop EXIT
state=$scratch/velkin.json
say() { printf '\n$ %s\n' "$*" >&2; }
v() {
  say "velkinctl $*"
  "$bin/cli/velkinctl" --state "$state" "$@"
}
# A --json run shown as it goes, its output kept for the caller.
vj() {
  local text
  text=$(v --json "$@")
  printf '%s\n' "$text" >&2
  printf '%s\n' "$text"
}
# The value of one member of a one-line JSON object.
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }

echo "== velkinctl: one run, one change of the state file" >&2
db=$(vj component-add orders-db --kind database | field component)
api=$(vj component-add orders-api --depends-on "$db" | field component)
worker=$(vj component-add billing-worker --kind worker | field component)
v beat "$db" --status operational --sequence 1
v beat "$api" --status degraded --sequence 1
v status
incident=$(vj incident-open "$api" | field incident)
v incident-move "$incident" acknowledged
v incident-move "$incident" investigating
v maintenance "$db" --minutes 30 --title "disk upgrade"
v alert-add "$api"
v alert-eval
v --json status
v summary

echo >&2
echo "== velkind: heartbeats over HTTP on a free loopback port" >&2
say "velkind --state velkin.json --listen 127.0.0.1:0"
"$bin/velkind/velkind" --state "$state" --listen 127.0.0.1:0 >"$scratch/velkind.out" 2>"$scratch/velkind.log" &
velkind_pid=$!
for _ in $(seq 100); do
  [ -s "$scratch/velkind.out" ] && break
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' "$scratch/velkind.out")
[ -n "$address" ] || { echo "velkind did not start:" >&2; cat "$scratch/velkind.log" >&2; exit 1; }
echo "listening on $address" >&2
beat() {
  say "curl -X POST http://$address/beat/$1${2:+?status=$2}"
  curl -fsS -X POST "http://$address/beat/$1${2:+?status=$2}"
}
beat "$db"
beat "$worker"
beat "$api" degraded
say "curl http://$address/status"
curl -fsS "http://$address/status"

echo >&2
echo "== velkin: the fleet as people read it" >&2
say "velkin ls"
"$bin/velkin/velkin" --state "$state" ls
say "velkin check"
status=0
"$bin/velkin/velkin" --state "$state" check || status=$?
echo "(exit status $status: 0 OK, 1 WARNING, 2 CRITICAL)" >&2

echo >&2
echo "== velkin-page: the status page" >&2
say "velkin-page --out build/demo/status.html"
"$bin/velkin-page/velkin-page" --state "$state" --out "$out/status.html"
echo "page: $out/status.html" >&2
if command -v chromium >/dev/null; then
  chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --hide-scrollbars --window-size=1280,900 --screenshot="$out/status.png" "file://$out/status.html" \
    >/dev/null 2>&1 && echo "screenshot: $out/status.png" >&2
fi
