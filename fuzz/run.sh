#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs them.
#
#   fuzz/run.sh TARGET|all [SECONDS [RUNS]]
#
# Each target runs until SECONDS (default 60) have passed or RUNS executions
# (default: no limit) are done, starting from its corpus, fuzz/corpus/TARGET/.
# The inputs it found that add coverage are then merged into that corpus, so
# the test suite replays them; a crash leaves its input in
# build/fuzz/artifacts/TARGET/ and ends the script with status 1.
# ZORVAK_FUZZ_BUILD: the build directory (default build/fuzz);
# ZORVAK_FUZZ_SKIP_BUILD=1: use the programs already built there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORVAK_FUZZ_BUILD:-$root/build/fuzz}
targets=(version_reply company_record user_record answer_reader status_line index_listing)

if [[ $# -lt 1 ]]; then
  echo "usage: fuzz/run.sh TARGET|all [SECONDS [RUNS]]; targets: ${targets[*]}" >&2
  exit 2
fi
what=$1 seconds=${2:-60} runs=${3:--1}
if [[ $what != all ]]; then
  [[ " ${targets[*]} " == *" $what "* ]] || { echo "no fuzz target $what" >&2; exit 2; }
  targets=("$what")
fi

if [[ ${ZORVAK_FUZZ_SKIP_BUILD:-0} != 1 ]]; then
  if ! command -v clang++-14 >/dev/null; then
    echo "fuzz/run.sh needs clang-14 and libfuzzer-14-dev: apt-get install clang-14 libfuzzer-14-dev" >&2
    exit 1
  fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DZORVAK_FUZZ=ON -DZORVAK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
for target in "${targets[@]}"; do
  corpus=$root/fuzz/corpus/$target
  found=$build/found/$target
  artifacts=$build/artifacts/$target
  log=$build/logs/$target.log
  mkdir -p "$found" "$artifacts" "$(dirname "$log")"
  dict=()
  [[ -f $root/fuzz/$target.dict ]] && dict=(-dict="$root/fuzz/$target.dict")
  echo "fuzzing $target for ${seconds}s (log: $log)"
  "$build/fuzz/fuzz_$target" "${dict[@]}" -max_total_time="$seconds" -runs="$runs" \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$found" "$corpus" >"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    echo "fuzz target $target failed; the input is in $artifacts/" >&2
    exit 1
  }
  grep -E '^#[0-9]+ +DONE|^Done [0-9]+ runs|^stat::' "$log" || true
  # Only the fewest inputs that reach code the corpus does not yet reach join it.
  "$build/fuzz/fuzz_$target" -set_cover_merge=1 -use_counters=0 "$corpus" "$found" >>"$log" 2>&1
  rm -rf "$found"
done
