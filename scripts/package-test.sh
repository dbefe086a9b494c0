#!/usr/bin/env bash
# Builds the Debian package, installs it with apt on this machine, uses what it installed (the
# programs, a short session, the manual pages, the completions in bash, zsh and fish, the systemd
# unit with velkind started as the unit's user) and purges it again, checking that no file of it
# stays behind. Needs root. All traffic goes to 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(./scripts/package.sh | tail -n 1)
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "./$deb" >/dev/null
files=$(dpkg -L velkin | while read -r f; do [ -f "$f" ] && echo "$f"; done)
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -n "${velkind:-}" ] && kill "$velkind" 2>/dev/null; true' EXIT
cd "$work"

check "velkinctl --version" test "$(/usr/bin/velkinctl --version)" = "velkinctl 0.1.0"
db=$(velkinctl --json component-add orders-db --kind database | sed 's/.*"component":"\([^"]*\)".*/\1/')
velkinctl beat "$db" --sequence 1 --status degraded >/dev/null
check "a short session" test "$(velkinctl status)" = "$db  orders-db  Degraded"
incident=$(velkinctl --json incident-open "$db" | sed 's/.*"incident":"\([^"]*\)".*/\1/')
check "velkin check sees it" bash -c 'velkin check >/dev/null; test $? -eq 1'
check "man -w velkinctl" test "$(man -w velkinctl)" = /usr/share/man/man1/velkinctl.1.gz
check "man -w velkind" test "$(man -w 8 velkind)" = /usr/share/man/man8/velkind.8.gz
for page in velkinctl velkind velkin velkin-page; do
  check "man --warnings $page prints nothing" test -z "$(man --warnings "$page" 2>&1 >/dev/null)"
done

# Completions, where each shell looks for them, and what they offer.
check "bash looks in the completions folder" test -f "$(pkg-config --variable=completionsdir bash-completion)/velkinctl" -a -f "$(pkg-config --variable=completionsdir bash-completion)/velkin"
check "zsh looks in vendor-completions" zsh -fc '[[ ${fpath[(I)/usr/share/zsh/vendor-completions]} -gt 0 ]] && [[ -f /usr/share/zsh/vendor-completions/_velkinctl ]]'
check "fish looks in vendor_completions.d" fish -c 'contains /usr/share/fish/vendor_completions.d $fish_complete_path; and test -f /usr/share/fish/vendor_completions.d/velkinctl.fish'
bash_complete() {  # the candidates bash offers for the words given (the last one is being typed)
  bash -c 'source /usr/share/bash-completion/completions/velkinctl; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _velkinctl; printf "%s\n" "${COMPREPLY[@]}"' bash "$@"
}
check "bash: subcommands" bash -c "$(declare -f bash_complete); bash_complete velkinctl incident- | sort | tr '\n' ' ' | grep -qx 'incident-move incident-open '"
check "bash: component identifiers from the state file" test "$(bash_complete velkinctl beat '')" = "$db"
check "bash: identifiers of another state file" test -z "$(bash_complete velkinctl --state nowhere.json beat '')"
check "bash: the kinds" test "$(bash_complete velkinctl component-add x --kind data)" = database
check "bash: incidents, then their targets" test "$(bash_complete velkinctl incident-move '')" = "$incident"
check "bash: the targets" test "$(bash_complete velkinctl incident-move "$incident" res)" = resolved
check "fish: component identifiers" test "$(fish -c 'complete -C "velkinctl alert-add "' | cut -f1)" = "$db"
check "fish: the statuses" test "$(fish -c 'complete -C "velkinctl beat x --status major"' | cut -f1)" = major_outage
# zsh through its own completion system, typed in a real terminal (tmux) with Tab.
zsh_tab() {
  tmux kill-server 2>/dev/null || true
  tmux new-session -d -x 200 -y 20 -c "$work" "zsh -f -i"
  sleep 0.5
  tmux send-keys "autoload -U compinit; compinit -u" Enter
  sleep 0.5
  tmux send-keys "$1" Tab
  sleep 1
  tmux capture-pane -p
  tmux kill-server
}
check "zsh: Tab completes a kind" bash -c "$(declare -f zsh_tab); zsh_tab 'velkinctl component-add x --kind data' | grep -q 'kind database'"
# velkin's completion: commands, statuses, and components by name (a name may hold a blank);
# zsh and fish show a component's name beside its identifier for velkinctl.
velkinctl component-add "billing api" >/dev/null
velkin_bash() {  # the candidates bash offers velkin for the words given
  bash -c 'source /usr/share/bash-completion/completions/velkin; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _velkin; printf "%s\n" "${COMPREPLY[@]}"' bash "$@"
}
check "bash: velkin's commands" test "$(velkin_bash velkin che)" = check
check "bash: velkin's statuses" test "$(velkin_bash velkin ls --status major)" = major_outage
check "bash: velkin show offers names" test "$(velkin_bash velkin show bil)" = "billing api"
check "bash: velkin rm offers names in every place" test "$(velkin_bash velkin rm orders-db bil)" = "billing api"
check "bash: a command's command offers names" test "$(velkin_bash velkin rule add bil)" = "billing api"
mkdir elsewhere && velkinctl --state elsewhere/fleet.json component-add far-away >/dev/null
check "bash: VELKIN_STATE names the state" test "$(VELKIN_STATE=elsewhere/fleet.json velkin_bash velkin show '')" = far-away
check "fish: velkin show offers names" test "$(fish -c 'complete -C "velkin show ord"')" = orders-db
check "fish: a command's command offers names" test "$(fish -c 'complete -C "velkin maintenance end ord"')" = orders-db
check "fish: velkin's completion loads without an error" test -z "$(fish -c 'source /usr/share/fish/vendor_completions.d/velkin.fish' 2>&1)"
check "fish: identifiers with their names" test "$(fish -c 'complete -C "velkinctl alert-add "' | grep -c "$(printf '\t')billing api$")" = 1
check "zsh: Tab shows identifiers with names" bash -c "$(declare -f zsh_tab); zsh_tab 'velkinctl alert-add ' | grep -q -- '-- billing api'"
check "zsh: Tab completes a name" bash -c "$(declare -f zsh_tab); zsh_tab 'velkin show ord' | grep -q 'velkin show orders-db'"
# A fleet file: completed as a file, applied by the installed velkin (yaml-cpp's library found).
printf 'components:\n  - {name: from-file, kind: worker, labels: {team: ops}}\n' > fleet.yaml
check "bash: velkin apply offers files" test "$(velkin_bash velkin apply flee)" = fleet.yaml
check "zsh: Tab completes a fleet file" bash -c "$(declare -f zsh_tab); zsh_tab 'velkin apply flee' | grep -q 'velkin apply fleet.yaml'"
check "velkin apply adds what the file names" bash -c "velkin apply fleet.yaml | grep -q '^+ from-file (.*): worker, label team=ops$'"
check "velkin export --fleet writes it back" bash -c "velkin export --fleet | grep -q '^  - name: from-file$'"

# The systemd unit, and velkind started as its user with its command line, on a free port (a
# velkind already running on this machine keeps 8765).
unit=/lib/systemd/system/velkind.service
check "systemd-analyze verify prints nothing" test -z "$(systemd-analyze verify "$unit" 2>&1)"
check "the unit reloads with SIGHUP" grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit"
check "the unit reads /etc/default/velkind when there is one" grep -qx 'EnvironmentFile=-/etc/default/velkind' "$unit"
check "the example receivers file is JSON" jq -e .receivers /usr/share/doc/velkin/examples/receivers.json >/dev/null
check "the unit's user exists" getent passwd velkin
check "the installed state is the service's" test "$(stat -c %U:%G /var/lib/velkin/velkin.json)" = velkin:velkin
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
exec_start=$(sed -n 's/^ExecStart=//p' "$unit" | sed "s|\$VELKIND_OPTIONS|--listen 127.0.0.1:$port|")
(cd /var/lib/velkin && exec setpriv --reuid=velkin --regid=velkin --init-groups $exec_start >/dev/null 2>&1) &
velkind=$!
ready=no
for _ in $(seq 50); do
  if curl -fsS "http://127.0.0.1:$port/readyz" 2>/dev/null | grep -qx ok; then ready=yes; break; fi
  sleep 0.1
done
check "velkind as the unit's user is ready" test "$ready" = yes
# The README's sequence: the service runs, then root registers a component in its state.
api=$(velkinctl --state /var/lib/velkin/velkin.json --json component-add api | sed 's/.*"component":"\([^"]*\)".*/\1/')
check "the state stays the service's after root's velkinctl" test "$(stat -c %U:%G /var/lib/velkin/velkin.json)" = velkin:velkin
check "velkind takes a beat for it" curl -fsS -o /dev/null -X POST "http://127.0.0.1:$port/beat/$api"
kill "$velkind"; wait "$velkind" 2>/dev/null || true; velkind=

cd /
apt-get remove -y -qq velkin >/dev/null
check "removed: the service's state stays" test -f /var/lib/velkin/velkin.json
apt-get purge -y -qq velkin >/dev/null
check "purged: the service's state goes" test ! -e /var/lib/velkin
left=$(for f in $files; do if [ -e "$f" ]; then echo "$f"; fi; done)
check "purged: no file of the package stays behind" test -z "$left"
echo "$failures failed"
exit $((failures > 0))
