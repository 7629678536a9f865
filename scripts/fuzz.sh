#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (seconds, first argument) from its seed corpus; a crash fails the run and
# leaves its input in build/fuzz/artifacts/.
#   scripts/fuzz.sh [seconds]     build, then run
#   scripts/fuzz.sh --build-only  build only (the test script builds while the tests run)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
ls fuzz/*.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
cmake --preset fuzz >/dev/null
targets=()
for src in fuzz/*.cpp; do targets+=("fuzz_$(basename "$src" .cpp)"); done
# Every library and both programs' entry files are compiled here whichever
# targets link them: clang refuses a result dropped through the conditional
# operator or a bare co_await, which GCC (the sanitizer build) lets pass.
checked=(lorquin_probes lorquin_relay lorquin_api lorquin_cli lorquin_helper
  cli/CMakeFiles/lorquin.dir/entry.cpp.o helper/CMakeFiles/lorquin-helper.dir/entry.cpp.o)
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}" "${checked[@]}"
[ "$seconds" = --build-only ] && exit 0
mkdir -p build/fuzz/artifacts
# Each target is one process on one core: as many at a time as there are
# cores, but at least four (so a small machine takes no longer than before).
per_batch=$(nproc)
((per_batch >= 4)) || per_batch=4
run_target() {
  local name=$1 work=build/fuzz/corpus/$1 seeds=()
  mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  "build/fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=0 \
    -artifact_prefix=build/fuzz/artifacts/ "$work" "${seeds[@]}" 2>"build/fuzz/$name.log"
}
names=()
for src in fuzz/*.cpp; do names+=("$(basename "$src" .cpp)"); done
failed=()
for ((i = 0; i < ${#names[@]}; i += per_batch)); do
  batch=("${names[@]:i:per_batch}")
  echo "fuzzing ${batch[*]} for ${seconds}s"
  pids=()
  for name in "${batch[@]}"; do
    run_target "$name" &
    pids+=($!)
  done
  for k in "${!pids[@]}"; do
    wait "${pids[$k]}" || failed+=("${batch[$k]}")
  done
done
for name in "${failed[@]}"; do
  echo "fuzz target $name failed:"
  tail -n 60 "build/fuzz/$name.log"
done
((${#failed[@]} == 0))
