#!/usr/bin/env bash
# The test command: installs what is missing, builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
# Extra arguments go to ctest (for example: -L driver).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/test"
jobs=$(nproc)

# The notification system and the engine's packet queue under
# ThreadSanitizer, in a build of their own.
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DKR_TSAN=ON -DKR_TESTS=ON >/dev/null
cmake --build "$tsan" -j "$jobs" --target Framework_NotificationTest Framework_NotificationQueueTest DeviceControl_Engine
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -R '^(Notification|CommunicationTest)')

# The streaming paths under ThreadSanitizer, in the same build: the device
# core's start and stop decisions, the direct client, the audio interface's
# periods, clients and reconfigurations on three threads, pins and hosts joining
# and leaving a running stream, a render pin across restarts of the stream, the
# ASIO driver's streaming thread, and the ASIO driver end to end (a late host,
# removals, a buffer size set from the control side; the long soaks stay with
# the sanitizer run below).
cmake --build "$tsan" -j "$jobs" --target Driver_DeviceCoreRestartTest Driver_DirectClientTest \
  Driver_ControlFilterMixedClientsTest Driver_AudioInterfaceTest Driver_AudioPinStreamTest AsioStreamingTest \
  AsioEndToEndTest Vantor Ferrant
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 KR_REMOVAL_ROUNDS=20 ctest --output-on-failure -j "$jobs" \
  -R '^(CoreRestartTest|CorePeriod|DirectClientTest|ControlFilterMixedClients|AudioInterfaceTest|Streaming|WorkQueue)\.|^AudioPinRender\.NoFrameIsPlayed|^AsioEndToEnd\.(ALateHost|HundredSurpriseRemovals|BufferSizeSet|SurpriseRemoval)')

# The ASIO driver and its test host for 32-bit hosts (-m32): built, then loaded
# through COM once. No device is attached in that process, so init refuses
# (asio-host exits 4, "no KR4400 found: the driver loaded, but init failed");
# a module that does not load or a COM failure (any other exit) fails the run.
x86="$root/build/x86"
m32=(-DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32
     -DCMAKE_SHARED_LINKER_FLAGS=-m32 -DCMAKE_MODULE_LINKER_FLAGS=-m32)
cmake -S "$root" -B "$x86" -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF "${m32[@]}" >/dev/null
cmake --build "$x86" -j "$jobs" --target Vantor asio-host Ferrant
file "$x86/bin/Vantor.so" 2>/dev/null || true
rc=0
out=$("$x86/bin/asio-host" --register "$x86/bin/Vantor.so" 2>&1) || rc=$?
echo "$out"
if [ "$rc" -ne 4 ] || ! grep -q "the driver loaded, but init failed" <<<"$out"; then
  echo "32-bit ASIO driver: the module did not load through COM (asio-host exit $rc)" >&2
  exit 1
fi
echo "32-bit ASIO driver: loaded through COM (init refused: no device in that process, as expected)"

# Everything, with AddressSanitizer and UndefinedBehaviorSanitizer.
# In CI (KR_CI or CI set) the reference tests fail when the reference is missing.
require_reference=OFF
[ -n "${KR_CI:-}${CI:-}" ] && require_reference=ON
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON -DKR_TESTS=ON \
  -DKR_REQUIRE_REFERENCE="$require_reference" >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The 32-bit ASIO driver against the machine service: the 32-bit host
# streams 10 s through the 64-bit service (the driver sees a 32-bit caller
# and takes its 32-bit records), with the latencies a 64-bit host is given,
# and the service's controller looped back: the counter input comes back
# without a break or a repeated frame, after the round trip the 64-bit host
# measured, the reported latency the round trip less the loop line. The
# host's switches come in real time: a run with late switches (this
# machine's load) is shown, its loopback not judged.
# The service's socket and registry carry this script's pid; its 32-bit
# programs' folder is the 32-bit build's.
socket="/tmp/kr4400-test-$$.sock"
"$build/bin/kr4400-machine" --socket "$socket" --registry none --loopback --software32 "$x86/bin" \
  >"$build/machine-service-32.log" 2>&1 &
service=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
out64=$(KR_MACHINE_SOCKET="$socket" "$build/bin/asio-host" --register "$build/bin/Vantor.so" --seconds 1 --buffer 256 --loopback 2>&1) || true
out32=$(KR_MACHINE_SOCKET="$socket" "$x86/bin/asio-host" --register "$x86/bin/Vantor.so" --seconds 10 --buffer 256 --loopback 2>&1) || true
kill -TERM "$service"
service_rc=0
wait "$service" || service_rc=$?
echo "$out32"
latency64=$(grep -m1 '^Latencies at 256 frames' <<<"$out64" || true)
latency32=$(grep -m1 '^Latencies at 256 frames' <<<"$out32" || true)
switches32=$(sed -n 's/^Streamed: \([0-9]*\) switches.*/\1/p' <<<"$out32")
if [ -z "$latency32" ] || [ "$latency32" != "$latency64" ] || [ "${switches32:-0}" -le 0 ] || [ "$service_rc" -ne 0 ]; then
  echo "32-bit ASIO host through the machine service failed (64-bit: '$latency64', 32-bit: '$latency32'," \
       "switches ${switches32:-none}, service exit $service_rc; log: $build/machine-service-32.log)" >&2
  exit 1
fi
late64=$(sed -n 's/^Streamed: .*, \([0-9]*\) late switches$/\1/p' <<<"$out64")
late32=$(sed -n 's/^Streamed: .*, \([0-9]*\) late switches$/\1/p' <<<"$out32")
loop64=$(sed -n 's/^Loopback: .*round trip \([0-9]* to [0-9]*\) frames.*/\1/p' <<<"$out64")
loop32=$(grep -m1 '^Loopback: ' <<<"$out32" || true)
if [ "${late32:-1}" -eq 0 ] && [ "${late64:-1}" -eq 0 ]; then
  if ! grep -Eq '^Loopback: 0 input breaks, 0 repeated frames, round trip ([0-9]+) to \1 frames, .*difference [+-][01] frames$' \
         <<<"$loop32" || [ -z "$loop64" ] || ! grep -q "round trip $loop64 frames" <<<"$loop32"; then
    echo "32-bit ASIO host through the machine service: the loopback is not bit-exact ('$loop32';" \
         "the 64-bit host's round trip: '${loop64:-none}')" >&2
    exit 1
  fi
  echo "32-bit ASIO host: loopback bit-exact through the machine service ($loop32)"
else
  echo "32-bit ASIO host: late switches under this machine's load (64-bit host ${late64:-unknown}, 32-bit host" \
       "${late32:-unknown}); loopback shown, not judged ($loop32)"
fi
echo "32-bit ASIO host: streamed $switches32 switches through the machine service ($latency32)"

cd "$build"
# The window tests open X windows: everything runs under a virtual X server.
xvfb=()
command -v xvfb-run >/dev/null && xvfb=(xvfb-run -a -s "-screen 0 1920x1080x24")
"${xvfb[@]}" ctest --output-on-failure -j "$jobs" "$@"

# ---- Fuzz targets -------------------------------------------------------------
# Every libFuzzer target of Tests/Fuzz for 20 s from its seed corpus (clang
# build in build/fuzz); the skin documents' target for 60 s. A crash,
# sanitizer report or broken rule fails.
FUZZ_SECONDS_skins=${KR_FUZZ_SKINS_SECONDS:-60} "$root/scripts/fuzz.sh" "${KR_FUZZ_SECONDS:-20}"
