#!/usr/bin/env bash
# Installs what is needed, builds the programs (native and i386: the native
# Wrapdesk scans 32-bit plug-ins through the 32-bit Wrapdesk, and bridged
# copies of 32-bit plug-ins run in the 32-bit Hostling) and starts Wrapdesk,
# the manager. Wrapdesk is a desktop program: it needs a display (DISPLAY set
# to an X server).
#
# Wrapdesk bridges from the bridge bundles built here (build/bridge-bundles),
# so the copies it makes work in a workstation straight away; they find
# Hostling in this build tree. QARN_BRIDGE_BUNDLE_FOLDER, when set, wins.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh

if [ -z "${DISPLAY:-}" ]; then
    echo "Wrapdesk is built at build/bin/Wrapdesk, but this machine has no display (DISPLAY is not set)."
    echo "Start it from a desktop session, or inside a virtual one: xvfb-run -a build/bin/Wrapdesk"
    exit 1
fi

bundles="$PWD/build/bridge-bundles"
if [ -z "${QARN_BRIDGE_BUNDLE_FOLDER:-}" ] && [ -d "$bundles/Ferrolink.vst" ]; then
    export QARN_BRIDGE_BUNDLE_FOLDER="$bundles"
fi

exec build/bin/Wrapdesk "$@"
