#!/usr/bin/env bash
# scripts/setup-system.sh against stand-ins of the package tools: a machine where some
# packages are missing gets exactly those installed, one where all are there gets nothing.
set -uo pipefail
script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/setup-system.sh"
bash_bin="$(command -v bash)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# Only the tools the script needs are on PATH, so that the machine's own node, apt-get or
# sudo are never reached.
mkdir -p "$work/tools"
for tool in awk grep; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done

standin() {  # standin <dir> <name> <body>
  printf '#!%s\n%s\n' "$bash_bin" "$2" >"$1/$3"
  chmod +x "$1/$3"
}

# One machine: <absent packages> <uid> <node on PATH: yes|no>; prints what apt-get was asked.
run_case() {
  local absent="$1" uid="$2" node="$3" bin="$work/bin.$RANDOM"
  mkdir -p "$bin"
  : >"$work/asked"
  # Like the real one: installed packages on stdout, the others on stderr, and a failure
  # status as soon as one package is unknown.
  standin "$bin" 'status=0
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  if [[ " $ABSENT " == *" $p "* ]]; then
    echo "dpkg-query: no packages found matching $p" >&2; status=1
  else
    echo "$p install ok installed"
  fi
done
exit $status' dpkg-query
  standin "$bin" 'echo "apt-get $*" >>"$ASKED"' apt-get
  standin "$bin" 'echo "sudo" >>"$ASKED"; exec "$@"' sudo
  standin "$bin" '[ "$1" = "-u" ] && echo "$UID_SEEN"' id
  if [ "$node" = yes ]; then
    standin "$bin" 'exit 0' node
    standin "$bin" 'exit 0' npm
  fi
  ABSENT="$absent" UID_SEEN="$uid" ASKED="$work/asked" PATH="$bin:$work/tools" \
    "$bash_bin" "$script" >"$work/out" 2>&1
  echo "exit $?" >>"$work/asked"
}

expect() {  # expect <name> <expected record>
  local got
  got="$(cat "$work/asked")"
  if [ "$got" != "$2" ]; then
    echo "ÉCHEC $1 :"
    echo "  attendu : $(tr '\n' '|' <<<"$2")"
    echo "  obtenu  : $(tr '\n' '|' <<<"$got")"
    echo "  sortie  : $(tr '\n' '|' <"$work/out")"
    failures=$((failures + 1))
  fi
}

run_case "" 0 no
expect "tout est là" "exit 0"
[ -s "$work/out" ] && { echo "ÉCHEC tout est là : le script a écrit $(cat "$work/out")"; failures=$((failures + 1)); }

run_case "xclip wmctrl nodejs" 0 no
expect "trois paquets absents" "apt-get update -qq
apt-get install -y -qq --no-install-recommends nodejs xclip wmctrl
exit 0"

run_case "nodejs npm wmctrl" 0 yes
expect "node et npm venus d'ailleurs" "apt-get update -qq
apt-get install -y -qq --no-install-recommends wmctrl
exit 0"

run_case "nodejs npm" 0 yes
expect "seuls node et npm, déjà là autrement" "exit 0"

run_case "xclip" 1000 no
expect "sans être root" "sudo
apt-get update -qq
sudo
apt-get install -y -qq --no-install-recommends xclip
exit 0"

[ "$failures" -eq 0 ] && echo "setup-system : tous les cas passent"
exit $((failures > 0))
