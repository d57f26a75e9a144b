#!/usr/bin/env bash
# The run command: builds (Release) and runs the main road. The ASIO test
# host boots the simulated machine in real time (the streaming driver on a
# plugged simulated controller whose outputs loop back to its inputs), loads
# the ASIO driver through COM, plays a sine, records what comes back and
# shows a status screen once a second.
#
#   run.sh [seconds] [--buffer FRAMES] [--sine HZ] [--drift PPM] [--record FILE.wav]
#       seconds: how long to stream (none or 0: until Ctrl-C); defaults:
#       64 frames, 440 Hz, no drift, build/release/loopback.wav
#   run.sh --sim [arguments of kr4400-sim: seconds, --full-speed, --drift PPM,
#                 --loopback, --record FILE.wav, --panel; --help lists them]
#       the simulator front end alone (its streaming clients in the driver);
#       with --panel the control panel's engine runs headless beside them and
#       prints the connection state and each parameter change; while a machine
#       service (kr4400-machine) runs, only its application runs, as the
#       service's client (KR_MACHINE_SOCKET=none: the machine booted here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF >/dev/null

if [ "${1:-}" = "--sim" ]; then
  shift
  cmake --build "$build" -j "$(nproc)" --target kr4400-sim
  exec "$build/bin/kr4400-sim" "$@"
fi

seconds=0
buffer=64
sine=440
drift=0
record="$build/loopback.wav"
while [ $# -gt 0 ]; do
  case "$1" in
    --buffer) buffer=${2:?--buffer needs a value}; shift 2 ;;
    --sine) sine=${2:?--sine needs a value}; shift 2 ;;
    --drift) drift=${2:?--drift needs a value}; shift 2 ;;
    --record) record=${2:?--record needs a value}; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    [0-9]*) seconds=$1; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
cmake --build "$build" -j "$(nproc)" --target asio-host Vantor Ferrant
exec "$build/bin/asio-host" --machine --drift "$drift" --rate 44100 --buffer "$buffer" --sine "$sine" \
  --seconds "$seconds" --status --record "$record"
