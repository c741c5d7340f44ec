#!/usr/bin/env bash
# Installs the pages' npm packages (from the lock file) and builds the pages into ui/dist when
# they are missing or older than their sources. Quiet when there is nothing to do.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ui="$root/ui"
# The icon packages carry a telemetry install script: it stays unapproved and switched off.
export CARBON_TELEMETRY_DISABLED=1

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
run() {
  if ! (cd "$ui" && "$@") >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
}

if [ ! -f "$ui/node_modules/.package-lock.json" ] || [ "$ui/package-lock.json" -nt "$ui/node_modules/.package-lock.json" ]; then
  echo "Pages : installation des paquets npm"
  run npm ci --ignore-scripts --no-audit --no-fund
fi

stale() {
  [ ! -f "$ui/dist/index.html" ] && return 0
  [ -n "$(find "$ui/src" "$ui/index.html" "$ui/vite.config.ts" "$ui/tsconfig.json" "$ui/package-lock.json" \
    "$root/config/skill-icons.json" -newer "$ui/dist/index.html" -print -quit)" ]
}
if stale; then
  echo "Pages : construction de ui/dist"
  run npm run build
fi
