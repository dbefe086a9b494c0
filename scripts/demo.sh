#!/usr/bin/env bash
# Builds velkinctl and runs a short session on a scratch state file.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target velkinctl
velkinctl=$PWD/build/apps/cli/velkinctl

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
state=$scratch/velkin.json
v() {
  echo "\$ velkinctl $*" >&2
  "$velkinctl" --state "$state" "$@"
}
# The value of one member of a one-line JSON object.
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }

db=$(v --json component-add orders-db --kind database | tee /dev/stderr | field component)
api=$(v --json component-add orders-api --depends-on "$db" | tee /dev/stderr | field component)
v beat "$db" --status operational --sequence 1
v beat "$api" --status degraded --sequence 1
v status
incident=$(v --json incident-open "$api" | tee /dev/stderr | field incident)
v incident-move "$incident" acknowledged
v incident-move "$incident" investigating
v maintenance "$db" --minutes 30 --title "disk upgrade"
v alert-add "$api"
v alert-eval
v --json status
v summary
