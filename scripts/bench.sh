#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them.
#   bench.sh [PROGRAM] [arguments]
# PROGRAM (for example KernelsBench) builds and runs that program only;
# without it every program under Bench/ is built and run. The arguments go
# to each program (for example --benchmark_filter=Mix).
#
# Debian's Google Benchmark library is built optimised but without NDEBUG,
# which the library takes for a debug build: every program would print
# "Library was built as DEBUG. Timings may be affected." That line says
# nothing about the programs measured here (they are built in Release), so
# it is left out of their output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF -DKR_BENCH=ON >/dev/null
programs=()
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  programs=("$1")
  shift
  cmake --build "$build" -j "$(nproc)" --target "${programs[0]}"
else
  cmake --build "$build" -j "$(nproc)"
  for b in "$build"/bin/*Bench; do
    [ -x "$b" ] && programs+=("$(basename "$b")")
  done
fi
for p in "${programs[@]}"; do
  echo "== $p"
  "$build/bin/$p" "$@" 2> >(grep -v "Library was built as DEBUG" >&2)
done
