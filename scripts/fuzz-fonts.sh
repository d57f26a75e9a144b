#!/usr/bin/env bash
# Builds the font-name parser's libFuzzer target with clang (build/fuzz-fonts)
# and runs it for the given seconds (default 60) from seeds written by
# kr-font-fixtures; what it learns stays in build/fuzz-fonts/corpus. An input
# that crashes it, trips a sanitizer or breaks one of its rules is left under
# Tests/FontFuzz/crashes/ and the script fails.
#   scripts/fuzz-fonts.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$root/build/fuzz-fonts"
crashes="$root/Tests/FontFuzz/crashes"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# clang warns where gcc does not: hidden overloads by design, brace elision,
# constants kept as documentation.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKR_TESTS=ON -DKR_FUZZ_FONTS=ON \
  -DCMAKE_CXX_FLAGS="-Wno-error=overloaded-virtual -Wno-error=missing-braces -Wno-error=unused-const-variable" \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-6}" --target fuzz_fontnames kr-font-fixtures
seeds="$build/seeds"
corpus="$build/corpus"
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus" "$crashes"
"$build/bin/kr-font-fixtures" --seeds "$seeds"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log="$build/fuzz-fontnames.log"
echo "fuzz fontnames: ${seconds}s"
if "$build/bin/fuzz_fontnames" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=4096 \
     -print_final_stats=1 -artifact_prefix="$crashes/fontnames-" "$corpus" "$seeds" >"$log" 2>&1; then
  grep -E '^#[0-9]+.*DONE' "$log" | tail -1 | sed 's/^/  fontnames: /' || true
else
  echo "  fontnames: FAILED (log: $log)"
  grep -E 'ERROR|SUMMARY|rule broken|runtime error|Test unit written' "$log" | head -5 | sed 's/^/    /' || true
  exit 1
fi
