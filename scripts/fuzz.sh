#!/usr/bin/env bash
# Builds the libFuzzer targets of Tests/Fuzz with clang (build/fuzz) and runs
# each for the given seconds (default 60), or only the target named:
#   scripts/fuzz.sh [seconds] [target]
# Every target starts from its seed corpus (Tests/Fuzz/corpus/<target>) and
# keeps what it learns in build/fuzz/corpus/<target>. An input that crashes a
# target, trips a sanitizer or breaks one of its rules is left under
# Tests/Fuzz/crashes/ and the script fails. FUZZ_JOBS sets the parallel build.
# FUZZ_SECONDS_<target> (for example FUZZ_SECONDS_skins) gives one target a
# time of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
only=${2:-}
build="$root/build/fuzz"
crashes="$root/Tests/Fuzz/crashes"
targets=(descriptors feedback midi control values settings skins fontnames messages)

if [ -n "$only" ]; then
  case " ${targets[*]} " in
    *" $only "*) targets=("$only") ;;
    *) echo "no fuzz target '$only' (targets: ${targets[*]})" >&2; exit 2 ;;
  esac
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKR_FUZZ=ON -DKR_TESTS=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

mkdir -p "$crashes"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  seeds="$root/Tests/Fuzz/corpus/$t"
  mkdir -p "$corpus" "$seeds"
  dict=()
  [ -f "$root/Tests/Fuzz/$t.dict" ] && dict=(-dict="$root/Tests/Fuzz/$t.dict")
  log="$build/fuzz-$t.log"
  own="FUZZ_SECONDS_$t"
  time_of=${!own:-$seconds}
  echo "fuzz $t: ${time_of}s"
  if (cd "$build" && "$build/bin/fuzz_$t" -max_total_time="$time_of" -timeout=60 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$crashes/$t-" "${dict[@]}" "$corpus" "$seeds") >"$log" 2>&1; then
    grep -E '^#[0-9]+.*DONE' "$log" | tail -1 | sed "s/^/  $t: /" || true
  else
    echo "  $t: FAILED (log: $log)"
    grep -E 'ERROR|SUMMARY|rule broken|runtime error|Test unit written' "$log" | head -5 | sed 's/^/    /' || true
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]} (inputs under Tests/Fuzz/crashes)" >&2
  exit 1
fi
