#!/usr/bin/env bash
# Installs what is needed, builds everything (native and i386) and runs every
# test under a virtual X server.
#
# Tests that share no port, display or HOME run side by side; a test that
# fails once has failed. QARN_TEST_JOBS sets how many run at once.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh

JOBS="${QARN_TEST_JOBS:-4}"

cd build
xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --output-on-failure --timeout 600 -j "$JOBS" "$@"
