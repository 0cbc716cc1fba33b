#!/usr/bin/env bash
# Exports N times in a row through each bridged copy in Ardour 7 (headless),
# each export compared with its reference:
#   - the test effect's copy and the limiter's copy (ZaMaximX2, which reports
#     latency), 64-bit, against the same plug-in loaded natively by Ardour;
#     the native session is exported as often, interleaved, so that Ardour's
#     endings with and without a copy are counted in one series;
#   - ZynReverb's copy, 32-bit, its Hostling run by qemu-i386, against the
#     same plug-in in the 32-bit Hostling run directly.
# Every session holds a control track that Ardour renders by itself; an
# export is tried again only when that control shows Ardour at fault, and
# each retry is printed with its reason.
#
#   scripts/ardour-exports.sh [N] [--malloc-check]
#
# N defaults to 20. --malloc-check runs every Ardour process with glibc's
# MALLOC_CHECK_=3, which aborts at the first heap inconsistency it sees
# (glibc 2.34 and later check only with libc_malloc_debug.so preloaded).
# Everything printed goes to build/ardour-exports.log; a summary ends it.
set -uo pipefail
cd "$(dirname "$0")/.."

exports=20
environment=""

for argument in "$@"; do
  case "$argument" in
    --malloc-check) environment="LD_PRELOAD=/lib/x86_64-linux-gnu/libc_malloc_debug.so.0 MALLOC_CHECK_=3" ;;
    ''|*[!0-9]*) echo "usage: $0 [N] [--malloc-check]" >&2; exit 2 ;;
    *) exports="$argument" ;;
  esac
done

program=build/bin/BridgedCopyTests
log=build/ardour-exports.log

if [ ! -x "$program" ]; then
  echo "ardour-exports: $program is not built (scripts/build.sh)" >&2
  exit 2
fi

echo "ardour-exports: $exports exports in a row through each copy${environment:+, Ardour with $environment}; log in $log"

QARN_ARDOUR_EXPORTS="$exports" QARN_ARDOUR_INTERLEAVE_NATIVE=1 QARN_I386_LAUNCH=qemu \
QARN_ARDOUR_ENVIRONMENT="$environment" \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$program" \
    --gtest_filter='BridgedCopyTest.Bridged*' --gtest_also_run_disabled_tests 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

echo
echo "ardour-exports: summary"
grep -E '^series ' "$log" | sed 's/^/  /'
retries=$(grep -c '^ardour: retry' "$log")
echo "  $retries retries in all:"
grep '^ardour: retry' "$log" | sed 's/^ardour: retry: /    /'
grep -E '^\[  (FAILED|SKIPPED) ' "$log" | sed 's/^/  /'
exit "$status"
