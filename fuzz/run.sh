#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a while.
#
#   bash fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Each target starts from its seed corpus (make_corpus.py) and its committed
# regression inputs, in a scratch directory under build-fuzz/, so nothing in
# the source tree changes. The random seed is fixed: the same code explores
# the same inputs, so a run that passes once keeps passing until the code
# changes. Any crash, leak, timeout or broken invariant ends the run with a
# non-zero status and leaves the input in build-fuzz/findings/TARGET/. A line
# per target reports executions, time and coverage.
set -uo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-60}
shift || true
BUILD=build-fuzz
JOBS=$(nproc)

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELQUIN_BUILD_FUZZ=ON -DVELQUIN_BUILD_TESTS=OFF -DVELQUIN_BUILD_PYTHON=OFF >/dev/null || exit 1
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name#fuzz_}")
  done
fi
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]/#/fuzz_}" || exit 1

python3 fuzz/make_corpus.py "$BUILD/seeds" || exit 1
status=0
for target in "${targets[@]}"; do
  corpus="$BUILD/corpus/$target"
  findings="$BUILD/findings/$target"
  mkdir -p "$corpus" "$findings"
  cp -n "$BUILD/seeds/$target"/* "$corpus/" 2>/dev/null
  cp -n fuzz/regressions/"$target"/* "$corpus/" 2>/dev/null
  log="$BUILD/findings/$target.log"
  # Inputs of up to 64 KiB; 10 s for one input is a hang; 2 GiB is unbounded
  # allocation; leaks are reported (LeakSanitizer is on by default).
  "$BUILD/fuzz/fuzz_$target" "$corpus" -seed=1 -max_total_time="$SECONDS_PER_TARGET" \
    -max_len=65536 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  echo "fuzz_$target: ${runs:-?} executions in ${SECONDS_PER_TARGET} s (${speed:-?}/s), ${cov:-cov: ?}"
  if [ $rc -ne 0 ]; then
    echo "fuzz_$target FAILED (exit $rc); input and log in $findings/"
    grep -m5 -E 'ERROR|invariant|SUMMARY' "$log"
    status=1
  fi
done
exit $status
