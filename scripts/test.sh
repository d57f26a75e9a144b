#!/usr/bin/env bash
# The test command: installs what is missing, builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
# Extra arguments go to ctest (for example: -L driver).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/test"
jobs=$(nproc)

# The notification system under ThreadSanitizer, in a build of its own.
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DKR_TSAN=ON -DKR_TESTS=ON >/dev/null
cmake --build "$tsan" -j "$jobs" --target Framework_NotificationTest Framework_NotificationQueueTest
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -R '^Notification')

# Everything, with AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON -DKR_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
