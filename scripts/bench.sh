#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each one.
# Arguments go to every benchmark program (for example --benchmark_filter=Mix).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF -DKR_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
for b in "$build"/bin/*Bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
