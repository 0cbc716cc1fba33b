#!/usr/bin/env bash
# Installs what is needed, builds everything (native and i386) and runs every
# test under a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh

cd build
xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --output-on-failure --timeout 600 "$@"
