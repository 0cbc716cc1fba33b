#!/usr/bin/env bash
# Installs what is needed, builds the programs (native and i386: the native
# Wrapdesk scans 32-bit plug-ins through the 32-bit Wrapdesk) and starts
# Wrapdesk, the manager. Wrapdesk is a desktop program: it needs a display
# (DISPLAY set to an X server).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh

if [ -z "${DISPLAY:-}" ]; then
    echo "Wrapdesk is built at build/bin/Wrapdesk, but this machine has no display (DISPLAY is not set)."
    echo "Start it from a desktop session, or inside a virtual one: xvfb-run -a build/bin/Wrapdesk"
    exit 1
fi

exec build/bin/Wrapdesk "$@"
