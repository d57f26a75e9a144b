#!/usr/bin/env bash
# The run command: builds (Release) and runs the simulator front end.
# Arguments go to kr4400-sim (a number of seconds to run; none: until Ctrl-C).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kr4400-sim
exec "$build/bin/kr4400-sim" "$@"
