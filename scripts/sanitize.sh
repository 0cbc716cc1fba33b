#!/usr/bin/env bash
# Builds Hostling, Wrapdesk, the client library, the tests, the test plug-ins
# and JUCE itself with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# into a build folder of their own (build-asan/), then runs tests there under a
# virtual X server. The tests start the programs of the same build folder, so
# every Hostling a test starts is the sanitized one. Not part of the CI test
# run: the build alone takes a quarter of an hour on two cores.
#
#   scripts/sanitize.sh                  build, then run every test once
#   scripts/sanitize.sh build            only build
#   scripts/sanitize.sh -R EditorAttach  build, then run the tests given
#                                        (any arguments are passed to ctest)
#
# Every sanitizer report, from the test programs and from every program they
# start, lands in build-asan/sanitizer-reports/ (one file per process); the
# script lists them and fails when there is any, even if every test passed.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${QARN_ASAN_BUILD_DIR:-$ROOT/build-asan}"
JOBS="${QARN_BUILD_JOBS:-$(nproc)}"

for tool in clang clang++ xvfb-run; do
  command -v "$tool" >/dev/null || { echo "sanitize: $tool is missing (bash scripts/setup.sh)"; exit 1; }
done

SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=all"
FLAGS="-O1 -g -fno-omit-frame-pointer $SANITIZE -fsanitize-ignorelist=$ROOT/scripts/sanitizer-ignorelist.txt"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_RELEASE="$FLAGS" \
  -DCMAKE_CXX_FLAGS_RELEASE="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE" \
  -DQARN_BUILD_BENCHMARKS=OFF -DQARN_PLUGINS_SELF_CONTAINED=OFF >/dev/null

# The build runs each test program once to list its tests; leak checking at
# their exit would fail the build.
ASAN_OPTIONS=detect_leaks=0 ninja -C "$BUILD" -j "$JOBS"

if [ "${1:-}" = "build" ]; then exit 0; fi

REPORTS="$BUILD/sanitizer-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"

# Reports go to files, since many of the processes are children whose standard
# error the tests do not keep. Leak checking stays off: JUCE and the plug-ins
# keep singletons until the process ends, which would bury a real fault.
# The sanitizer's own SIGSEGV handler stays off: the test plug-ins that crash
# on purpose raise SIGSEGV, and the tests check that the process loading them
# ends by that signal. A bad access is still caught where it happens.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:handle_segv=0:log_path=$REPORTS/asan:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan}"

status=0
cd "$BUILD"
xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --output-on-failure --timeout 900 "$@" || status=$?

reports=("$REPORTS"/*)
if [ -e "${reports[0]}" ]; then
  echo "sanitize: ${#reports[@]} sanitizer report(s):"
  for report in "${reports[@]}"; do
    echo "== $report"
    grep -m 3 -E "ERROR: |runtime error|SUMMARY: " "$report" || head -n 5 "$report"
  done
  status=1
else
  echo "sanitize: no sanitizer reports"
fi
exit $status
