#!/usr/bin/env bash
# Installs what is missing, builds sorvel twice (plain, and with AddressSanitizer + UBSan) and
# runs every test suite. Suites that need a desktop run inside a private test bed (X server,
# window manager, session bus, sound server) that is started here and stopped after.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
start=$SECONDS
stage() { echo "== $1 ($(( SECONDS - start )) s)"; }

stage "installation"
bash "$root/scripts/setup.sh"
# Both trees are built a batch of files per compiler run (a third less compile time from
# scratch) and with line tables only as debug information, enough for stack traces.
quick=(-DCMAKE_UNITY_BUILD=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
stage "construction"
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${quick[@]}"
stage "construction (AddressSanitizer + UBSan)"
bash "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DSORVEL_SANITIZE=ON "${quick[@]}"

status=0
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The desktop test bed wraps every suite when it is there; it is a no-op for pure suites.
bed=()
if [ -f "$root/scripts/test-bed.sh" ]; then bed=(bash "$root/scripts/test-bed.sh"); fi

stage "tests"
# Listed first: a listing rewrites the log of the last run.
llama_tests="$(ctest --test-dir "$root/build" -N -L llama | sed -n 's/^ *Test *#[0-9]*: //p')"
"${bed[@]}" ctest --test-dir "$root/build" --output-on-failure -j "$jobs" || status=1
# The local engine suite's time in that run: the sum of its tests' own times.
awk -v names="$llama_tests" '
  BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) want[list[i]] = 1 }
  / Test: / { name = $NF }
  /^Test time = / && (name in want) { total += $4; count++ }
  END { printf "Suite llama : %.0f s (%d tests)\n", total, count }
' "$root/build/Testing/Temporary/LastTest.log" || true
stage "tests (AddressSanitizer + UBSan)"
"${bed[@]}" ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" -L 'unit|integration' \
  || status=1
stage "fin"
exit $status
