#!/usr/bin/env bash
# shipped_program_test.sh <build folder> <test build of the program>: installs the build into a
# temporary prefix and checks that the installed program has no test harness in it, while the
# test build has one (so the check looks for the right thing).
set -euo pipefail
build="$1"
probed="$2"
prefix="$(mktemp -d "${TMPDIR:-/tmp}/sorvel-shipped-XXXXXX")"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
installed="$(readlink -f "$prefix/bin/sorvel")"
marker=SORVEL_TEST_PROBE
if ! grep -q -a "$marker" "$probed"; then
  echo "la version de test ($probed) n'a pas la sonde : le contrôle ne cherche pas la bonne chose" >&2
  exit 1
fi
if grep -q -a "$marker" "$installed"; then
  echo "le programme installé ($installed) contient la sonde de test" >&2
  exit 1
fi
echo "ok : $installed sans sonde"
