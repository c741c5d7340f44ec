#!/usr/bin/env bash
# Fuzzes every target (or those named) for a given time each, from a copy of its committed
# corpus, and prints per target: executions, corpus size, crashes and hangs. Inputs that broke
# a target are left under <work>/<target>/crashes for the replay corpus once fixed.
#
# Usage: bench/fuzz.sh [-t seconds per target] [-j jobs per target] [-w work folder] [target…]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=60
jobs=1
work="$root/build-fuzz/runs"
while getopts "t:j:w:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    w) work=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if ! command -v clang++-16 >/dev/null || [ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]; then
  echo "== installation de clang-16 et libclang-rt-16-dev"
  sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get install -y --no-install-recommends clang-16 libclang-rt-16-dev
fi

tree="$root/build-fuzz"
if [ ! -f "$tree/build.ninja" ]; then
  launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$root/fuzz" -B "$tree" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
    "${launcher[@]}" >/dev/null
fi
ninja -C "$tree" -j "${SORVEL_FUZZ_BUILD_JOBS:-3}" --quiet

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(cd "$root/fuzz/corpus" && ls)
fi

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
printf '%-22s %12s %8s %8s %6s\n' cible exécutions corpus plantages lents
status=0
for target in "${targets[@]}"; do
  dir="$work/$target"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/crashes"
  cp "$root/fuzz/corpus/$target/"* "$dir/corpus/"
  # -max_len: room for the seeds' shape without spending the run on megabyte inputs; the
  # committed entries past it are replayed by the test command.
  set +e
  # With -jobs, each worker writes fuzz-<n>.log into the current folder.
  (cd "$dir" && "$tree/fuzz_$target" "$dir/corpus" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=4096 -jobs="$jobs" -workers="$jobs" -artifact_prefix="$dir/crashes/" \
    -print_final_stats=1 >"$dir/log" 2>&1)
  set -e
  # One "stat::number_of_executed_units" line per worker, in the worker's own log; the main log
  # holds copies of those logs, so it is read only when there are none.
  logs=("$dir"/fuzz-*.log)
  [ -e "${logs[0]}" ] || logs=("$dir/log")
  execs=$(awk '/stat::number_of_executed_units/ {n += $2} END {print n + 0}' "${logs[@]}")
  corpus=$(find "$dir/corpus" -type f | wc -l)
  crashes=$(find "$dir/crashes" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' \) | wc -l)
  hangs=$(find "$dir/crashes" -type f \( -name 'timeout-*' -o -name 'slow-unit-*' \) | wc -l)
  printf '%-22s %12s %8s %8s %6s\n' "$target" "$execs" "$corpus" "$crashes" "$hangs"
  [ "$crashes" -eq 0 ] && [ "$hangs" -eq 0 ] || status=1
done
exit $status
