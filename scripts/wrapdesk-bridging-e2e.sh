#!/usr/bin/env bash
# Bridges and un-bridges plug-ins through Wrapdesk's window as a new user
# would, and checks what lands on the disk.
#
#   scripts/wrapdesk-bridging-e2e.sh [picture folder] [build folder]
#
# Runs the real Wrapdesk under its own X server (Xvfb) with a fresh HOME whose
# user plug-in folder holds the fixture AudioUnit bundles, and with the four
# bridge bundles installed in a temporary folder (QARN_BRIDGE_BUNDLE_FOLDER).
# Real input events (xdotool) answer the first start's scan, select two rows,
# press Bridge, then un-bridge one of them from the Options menu. Each step is
# saved as a PNG picture. Needs xvfb, xdotool, x11-apps and netpbm
# (scripts/setup.sh installs them). Exits non-zero at the first failed check.
set -euo pipefail
[ -n "${QARN_E2E_TRACE:-}" ] && set -x

root=$(cd "$(dirname "$0")/.." && pwd)
pictures=$(realpath -m "${1:-$root/wrapdesk-bridging-e2e}")
build=$(realpath -m "${2:-$root/build}")
wrapdesk="$build/bin/Wrapdesk"
fixtures="$root/tests/fixtures/manager/ScanFolder"

if [ ! -x "$wrapdesk" ]; then
  echo "e2e: $wrapdesk not found; build first (scripts/build.sh)" >&2
  exit 1
fi

if [ -z "${QARN_E2E_INSIDE_X:-}" ]; then
  export QARN_E2E_INSIDE_X=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$pictures" "$build"
fi

mkdir -p "$pictures"
home=$(mktemp -d)
bundles=$(mktemp -d)
wrapdesk_pid=""

cleanup() {
  if [ -n "$wrapdesk_pid" ]; then kill "$wrapdesk_pid" 2>/dev/null || true; fi
  rm -rf "$home" "$bundles"
}
trap cleanup EXIT

fail() {
  echo "e2e: FAILED: $*" >&2
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "$pictures/failure.png" || true
  echo "e2e: the screen at the failure: $pictures/failure.png" >&2
  exit 1
}
check() { local what=$1; shift; if "$@"; then echo "e2e: ok: $what"; else fail "$what"; fi; }

# The installed bridge bundles: executable and Info.plist with the texts that
# bridging replaces.
for base in Ferrolink FerrolinkInstrument; do
  for extension in vst component; do
    bundle="$bundles/$base.$extension/Contents"
    mkdir -p "$bundle/MacOS"
    echo "bridge plug-in code" > "$bundle/MacOS/$base.so"
    cat > "$bundle/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>$base</string>
	<key>AudioComponents</key>
	<array>
		<dict>
			<key>factoryFunction</key>
			<string>${base}AUFactory</string>
			<key>name</key>
			<string>QARN: $base</string>
			<key>subtype</key>
			<string>Ziza</string>
		</dict>
	</array>
</dict>
</plist>
PLIST
  done
done

# A new user whose own AudioUnit folder holds three plug-ins.
components="$home/Library/Audio/Plug-Ins/Components"
mkdir -p "$components"
cp -r "$fixtures/nested/Chorus.component" "$fixtures/Organ.component" "$fixtures/Tremolo.component" "$components/"

support="$home/Library/Application Support/QARN"
settings="$support/Wrapdesk.settings"

snap() {   # snap <window> <name>
  xwd -id "$1" -silent | xwdtopnm 2>/dev/null | pnmtopng > "$pictures/$2.png"
  echo "e2e: picture $pictures/$2.png"
}

snap_screen() {
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "$pictures/$1.png"
  echo "e2e: picture $pictures/$1.png"
}

wait_window() {   # wait_window <name pattern>: prints the window id
  (timeout 60 xdotool search --sync --onlyvisible --name "$1" || true) | head -n 1
}

wait_gone() {   # wait_gone <name pattern>
  for _ in $(seq 1 300); do
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  return 1
}

key_to() {   # key_to <window> <key>: focuses the window, then presses the key
  xdotool windowfocus --sync "$1"
  sleep 0.3
  xdotool key "$2"
}

HOME="$home" QARN_BRIDGE_BUNDLE_FOLDER="$bundles" "$wrapdesk" >/dev/null 2>&1 &
wrapdesk_pid=$!

main=$(wait_window "^Pontivex - ")
[ -n "$main" ] || fail "the main window did not appear"

# 1. The first start scans every format: no VST folder for this user, the
#    AudioUnit folders as offered.
vstChooser=$(wait_window "^Select folders to scan for VST plug-ins")
[ -n "$vstChooser" ] || fail "the VST folder choice did not appear"
snap_screen 01-first-start-vst-folders
key_to "$vstChooser" Escape

auChooser=$(wait_window "^Select folders to scan for AudioUnit plug-ins")
[ -n "$auChooser" ] || fail "the AudioUnit folder choice did not appear"
snap_screen 02-audiounit-folders
key_to "$auChooser" Return

# The system-wide AudioUnit folder does not exist here: the scan warns and goes on.
missing=$(wait_window "^Missing Folder")
[ -n "$missing" ] || fail "the missing system folder was not named"
key_to "$missing" Return

complete=$(wait_window "^Scan complete of AudioUnit plug-ins")
[ -n "$complete" ] || fail "the AudioUnit scan did not complete"
snap_screen 03-scan-complete
key_to "$complete" Return
wait_gone "^Scan complete of AudioUnit plug-ins" || fail "the scan box did not close"
sleep 1

# 2. Select Chorus and Organ (rows 0 and 1, sorted by name) and press Bridge.
#    Row r's middle lies 44 + 20 r pixels below the content's top.
xdotool mousemove --window "$main" 100 44 click 1
xdotool keydown ctrl mousemove --window "$main" 100 64 click 1 keyup ctrl
sleep 1
snap "$main" 04-two-rows-selected

# Buttons lie along the bottom: Options... from x 2, Scan, Bridge; middle y 586.
xdotool mousemove --window "$main" 252 586 click 1
success=$(wait_window "^Success")
[ -n "$success" ] || fail "bridging did not report success"
snap_screen 05-bridged
key_to "$success" Return
wait_gone "^Success" || fail "the success box did not close"
sleep 1
snap "$main" 06-bridged-rows-tinted

# 3. What bridging left on the disk.
chorus="$components/ChorusQARNBridge.component"
organ="$components/OrganQARNBridge.component"
information="$support/Settings"

check "Chorus copy with its executable renamed" test -f "$chorus/Contents/MacOS/ChorusQARNBridge.so"
check "Chorus copy without the bridge's executable name" test ! -e "$chorus/Contents/MacOS/Ferrolink.so"
check "Organ (an instrument) copied from the instrument bundle" test -f "$organ/Contents/MacOS/OrganQARNBridge.so"
check "Chorus Info.plist names the copy" grep -q "<string>ChorusQARNBridge</string>" "$chorus/Contents/Info.plist"
check "Chorus Info.plist names its maker" grep -q "<string>Loomhall: ChorusQARNBridge</string>" "$chorus/Contents/Info.plist"
check "Organ Info.plist keeps the factory's name" grep -q "<string>FerrolinkInstrumentAUFactory</string>" "$organ/Contents/Info.plist"
check "Info.plist without the texts to replace" bash -c '! grep -q "QARN:\|Ziza" "$1/Contents/Info.plist" "$2/Contents/Info.plist"' _ "$chorus" "$organ"
check "Info.plist written with CR LF" grep -q $'\r$' "$chorus/Contents/Info.plist"
chorusCode=$(grep -A1 "<key>subtype</key>" "$chorus/Contents/Info.plist" | tail -n 1 | sed 's/.*<string>\(.*\)<\/string>.*/\1/')
check "Chorus has a four-digit hexadecimal code" bash -c '[[ "$1" =~ ^[0-9a-f]{4}$ ]]' _ "$chorusCode"
check "Chorus information file" grep -q 'name="Chorus"' "$information/ChorusQARNBridge_component.xml"
check "Organ information file names the real plug-in" grep -q "file=\"$fixtures/Organ.component\"\|file=\"$components/Organ.component\"" "$information/OrganQARNBridge_component.xml"
check "settings file records both bridged plug-ins" bash -c 'grep -q "Chorus(QARNBridge)" "$1" && grep -q "Organ(QARNBridge)" "$1"' _ "$settings"

# 4. Select Chorus alone and un-bridge it from the Options menu.
xdotool mousemove --window "$main" 100 44 click 1
sleep 0.5
xdotool mousemove --window "$main" 44 586 click 1
sleep 1
snap_screen 07-options-menu

# The menu opens above the button, one item every 22 pixels:
# "Un-bridge selected plugins..." is the fifth.
xdotool mousemove --window "$main" 118 441 click 1
sleep 1
snap "$main" 08-chorus-unbridged

check "Chorus copy removed" test ! -e "$chorus"
check "Chorus information file removed" test ! -e "$information/ChorusQARNBridge_component.xml"
check "Organ copy kept" test -d "$organ"
check "Organ information file kept" test -f "$information/OrganQARNBridge_component.xml"
check "settings file records only Organ as bridged" bash -c '! grep -q "Chorus(QARNBridge)" "$1" && grep -q "Organ(QARNBridge)" "$1"' _ "$settings"

# 5. Reset from the same menu (the sixth item), answered "Yes": the program
#    removes every copy, empties its settings and ends.
xdotool mousemove --window "$main" 44 586 click 1
sleep 1
xdotool mousemove --window "$main" 118 463 click 1
confirm=$(wait_window "^Confirm")
[ -n "$confirm" ] || fail "the reset was not confirmed first"
snap_screen 09-reset-confirm
key_to "$confirm" Return

for _ in $(seq 1 150); do
  kill -0 "$wrapdesk_pid" 2>/dev/null || break
  sleep 0.2
done
check "Wrapdesk ended after the reset" bash -c '! kill -0 "$1" 2>/dev/null' _ "$wrapdesk_pid"
wait "$wrapdesk_pid" || fail "Wrapdesk ended with status $?"
wrapdesk_pid=""

check "no bridged copy left" bash -c '! ls "$1" | grep -q QARNBridge' _ "$components"
check "settings hold only the running version" bash -c \
  '[ "$(grep -o "<VALUE name=\"[^\"]*\"" "$1")" = "<VALUE name=\"lastUsedVersion\"" ]' _ "$settings"

echo "e2e: passed; pictures in $pictures"
