#!/usr/bin/env bash
# Saves a PNG picture of Wrapdesk's main window showing a plug-in table filled
# from a fixture list, with one bridged row (tinted) and one selected row.
#
#   scripts/screenshot-wrapdesk.sh [picture.png] [build folder]
#
# Runs Wrapdesk under its own X server (Xvfb) with a HOME of its own, so the
# user's settings and logs are not touched. Needs xvfb, xdotool, x11-apps and
# netpbm (scripts/setup.sh installs them).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
picture=$(realpath -m "${1:-$root/wrapdesk-screenshot.png}")
build=$(realpath -m "${2:-$root/build}")
wrapdesk="$build/bin/Wrapdesk"
settings="$root/tests/fixtures/manager/Wrapdesk-screenshot.settings"

if [ ! -x "$wrapdesk" ]; then
  echo "screenshot: $wrapdesk not found; build first (scripts/build.sh)" >&2
  exit 1
fi

if [ -z "${QARN_SCREENSHOT_INSIDE_X:-}" ]; then
  export QARN_SCREENSHOT_INSIDE_X=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$picture" "$build"
fi

home=$(mktemp -d)
wrapdesk_pid=""

cleanup() {
  if [ -n "$wrapdesk_pid" ]; then kill "$wrapdesk_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

mkdir -p "$home/Library/Application Support/QARN"
cp "$settings" "$home/Library/Application Support/QARN/Wrapdesk.settings"

HOME="$home" "$wrapdesk" >/dev/null 2>&1 &
wrapdesk_pid=$!

window=$(timeout 60 xdotool search --sync --onlyvisible --name "^Pontivex - " | head -n 1)
if [ -z "$window" ]; then
  echo "screenshot: the main window did not appear" >&2
  exit 1
fi
sleep 2

# Rows are sorted by name: the third one ("Organ") is selected; "ZamDelay",
# the fifth, is bridged. Row r's middle lies 10 (top band) + 2 (margin) +
# 22 (header) + 20 r + 10 pixels below the window's top.
xdotool mousemove --window "$window" 100 84 click 1
sleep 1

xwd -id "$window" -silent | xwdtopnm 2>/dev/null | pnmtopng > "$picture"
echo "screenshot: $picture"
