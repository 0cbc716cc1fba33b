#!/usr/bin/env bash
# Builds the fuzz harnesses (fuzz/) with clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer in a build folder of their own, and runs each
# for a number of inputs (default one million). Not part of the CI test run.
#
#   scripts/fuzz.sh [runs] [harness...]
#   harnesses: DispatcherFuzzer BlockFrameFuzzer SharedRegionFuzzer (default: all)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${QARN_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
RUNS="${1:-1000000}"
shift || true
HARNESSES=("$@")
if [ "${#HARNESSES[@]}" -eq 0 ]; then HARNESSES=(DispatcherFuzzer BlockFrameFuzzer SharedRegionFuzzer); fi

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (apt-get install clang libclang-rt-14-dev)"; exit 1; }
done

SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"
cmake -S "$ROOT/fuzz" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_RELEASE="-O1 -g -fno-omit-frame-pointer $SANITIZE" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g -fno-omit-frame-pointer $SANITIZE" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$BUILD" --target "${HARNESSES[@]}"

# The harnesses log as Hostling does; keep that out of the user's HOME.
FUZZ_HOME="$(mktemp -d)"
trap 'rm -rf "$FUZZ_HOME"' EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
for harness in "${HARNESSES[@]}"; do
  corpus="$BUILD/corpus/$harness"
  mkdir -p "$corpus"
  echo "fuzz: $harness, $RUNS inputs"
  # The dispatcher asks the display for its resolution ("SendDPI"): give it one.
  runner=()
  if [ "$harness" = DispatcherFuzzer ] && [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    runner=(xvfb-run -a)
  fi
  mkdir -p "$BUILD/artifacts"
  if ! HOME="$FUZZ_HOME" "${runner[@]}" "$BUILD/$harness" -runs="$RUNS" -max_len=4096 \
        -artifact_prefix="$BUILD/artifacts/" -timeout=10 \
        -seed=1 -print_final_stats=1 "$corpus" "$ROOT/fuzz/seeds/$harness" 2>&1 | tee "$BUILD/$harness.log" | grep -E "^(Done|stat::|==|SUMMARY|#[0-9]+ +DONE)|ERROR|runtime error"; then
    :
  fi
  if grep -qE "ERROR: |runtime error|SUMMARY: " "$BUILD/$harness.log"; then
    echo "fuzz: $harness FOUND A PROBLEM, see $BUILD/$harness.log"
    status=1
  fi
done
exit $status
