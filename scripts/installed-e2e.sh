#!/usr/bin/env bash
# The Debian packages on this machine, as a musician uses them: installed
# with apt, started from the menu entry and the wrapdesk command, a 64-bit
# and a 32-bit plug-in bridged with the installed wrapdesk command, the
# copies played in Ardour 7 and Audacity 3.2, then purged.
#
#   bash scripts/installed-e2e.sh [--packages FOLDER] [--build FOLDER] [--keep FOLDER]
#
#   --packages FOLDER  install the qarn_*_amd64.deb and qarn-i386_*_i386.deb
#                      found there, instead of making them with
#                      scripts/package.sh into dist/ (which builds first
#                      unless QARN_PACKAGE_OPTIONS=--no-build, with the build
#                      folders of QARN_BUILD_DIR and QARN_I386_BUILD_DIR)
#   --build FOLDER     the build folder holding bin/InstalledCopyTests and
#                      bin/hostling-play (default: build/; made with
#                      `ninja -C build InstalledCopyTests`)
#   --keep FOLDER      where the logs, the musician's HOME and the renders
#                      are kept (default: a new folder under /var/tmp)
#
# It changes the machine (apt-get install and purge), so it is not part of
# scripts/test.sh. It needs root, Debian's mirror (apt-get update, and the
# packages' dependencies when they are missing), Xvfb, xdotool, Ardour 7,
# Audacity 3.2, zam-plugins and zynaddsubfx-vst:i386 (scripts/setup.sh
# installs them). It refuses to start when a QARN package or /opt/QARN is
# there already. Whatever happens, it leaves the machine as it found it: the
# packages (and any dependency they brought) are purged and i386, when this
# script added it as an architecture, is removed again.
#
# Each step prints PASS or FAIL; the exit status is 0 only when every step
# passed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
packages=""
build="$root/build"
keep=""

while [ $# -gt 0 ]; do
  case "$1" in
    --packages) packages=$(realpath -m "$2"); shift ;;
    --build) build=$(realpath -m "$2"); shift ;;
    --keep) keep=$(realpath -m "$2"); shift ;;
    *) echo "installed-e2e: unknown argument: $1" >&2
       echo "usage: scripts/installed-e2e.sh [--packages FOLDER] [--build FOLDER] [--keep FOLDER]" >&2
       exit 2 ;;
  esac
  shift
done

started=$(date +%s)
failures=0
say() { echo "installed-e2e: [$(( $(date +%s) - started )) s] $*"; }
pass() { echo "installed-e2e: PASS: $*"; }
fail() { echo "installed-e2e: FAIL: $*"; failures=$((failures + 1)); }
# A step that later steps cannot do without: the run ends here (the trap
# still purges).
fatal() { fail "$*"; echo "installed-e2e: stopping: the steps after this one need it"; exit 1; }

# Before anything is changed: nothing of QARN may be there.
[ "$(id -u)" -eq 0 ] || { echo "installed-e2e: needs root (apt-get install and purge)" >&2; exit 2; }
if dpkg-query -W -f='${Package} ${Status}\n' 'qarn*' 2> /dev/null | grep -v "not-installed$" | grep .; then
  echo "installed-e2e: a QARN package is on this machine already; purge it first (apt purge qarn qarn-i386)" >&2
  exit 2
fi
[ ! -e /opt/QARN ] || { echo "installed-e2e: /opt/QARN exists already (scripts/install.sh?); remove it first" >&2; exit 2; }
for tool in apt-get dpkg-query Xvfb xdotool desktop-file-validate ardour7-lua audacity qemu-i386; do
  command -v "$tool" > /dev/null || { echo "installed-e2e: $tool is missing (bash scripts/setup.sh)" >&2; exit 2; }
done
tests="$build/bin/InstalledCopyTests"
[ -x "$tests" ] && [ -x "$build/bin/hostling-play" ] \
  || { echo "installed-e2e: $tests or hostling-play is not built (ninja -C build InstalledCopyTests)" >&2; exit 2; }
zamaxim=/usr/lib/vst/ZaMaximX2-vst.so
zynreverb=/usr/lib/vst/ZynReverb.so
for plugin in "$zamaxim" "$zynreverb"; do
  [ -f "$plugin" ] || { echo "installed-e2e: $plugin is missing (zam-plugins, zynaddsubfx-vst:i386; scripts/setup.sh)" >&2; exit 2; }
done

work=${keep:-$(mktemp -d /var/tmp/qarn-installed-e2e.XXXXXX)}
mkdir -p "$work"
musician="$work/musician"
window_home="$work/window-home"
mkdir -p "$musician" "$window_home"
added_i386=0
x_server=""
wrapdesk_window=""
new_packages=()

# What this machine holds: every package, and the files of /opt, /usr and
# /etc (the places packages install to; the user's home is not one).
system_files() { find /opt /usr /etc -xdev 2> /dev/null | sort; }
installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 ~ /^.i/ { print $2 }' | sort; }

# The installed programs this run started: those of /opt/QARN (Hostling
# itself, or qemu-i386 running it) with one of this run's HOMEs. Bridged
# copies of other programs on the machine may start the installed Hostling
# too while it is there; those are not this run's to wait for or end.
programs_of_this_run() {
  local process
  for process in /proc/[0-9]*; do
    case "$(readlink "$process/exe" 2> /dev/null) $( { tr '\0' ' ' < "$process/cmdline"; } 2> /dev/null)" in
      *"/opt/QARN/"*)
        { tr '\0' '\n' < "$process/environ"; } 2> /dev/null | grep -qx -e "HOME=$musician" -e "HOME=$window_home" \
          && echo "${process#/proc/}" ;;
    esac
  done
  return 0
}

qarn_installed() { dpkg-query -W -f='${db:Status-Abbrev}\n' qarn qarn-i386 2> /dev/null | grep -q "^.i"; }
purge_everything_installed() {   # the packages and what they brought
  apt-get -q -y -o Dpkg::Use-Pty=0 purge qarn qarn-i386 "${new_packages[@]}" > "$work/purge.log" 2>&1
}

cleanup() {
  local status=$?
  set +e
  [ -n "$wrapdesk_window" ] && kill "$wrapdesk_window" 2> /dev/null && wait "$wrapdesk_window" 2> /dev/null
  # Hostlings this run's copies started (they end by themselves once the
  # last copy has gone; a failed step may leave one).
  for process in $(programs_of_this_run); do kill -KILL "$process" 2> /dev/null; done
  [ -n "$x_server" ] && kill "$x_server" 2> /dev/null && wait "$x_server" 2> /dev/null
  if qarn_installed; then
    echo "installed-e2e: purging what the run installed (the run ended early)"
    purge_everything_installed || cat "$work/purge.log"
  fi
  if [ "$added_i386" = 1 ] && ! dpkg-query -W -f='${Package}:${Architecture}\n' 2> /dev/null | grep -q ":i386$"; then
    dpkg --remove-architecture i386 && apt-get -q update > /dev/null 2>&1
  fi
  echo "installed-e2e: logs, the musician's HOME and the renders are in $work"
  if [ "$status" -eq 0 ] && [ "$failures" -eq 0 ]; then
    echo "installed-e2e: PASSED (every step) in $(( $(date +%s) - started )) s"
  else
    if [ "$failures" -gt 0 ]; then
      echo "installed-e2e: FAILED ($failures step(s) failed) after $(( $(date +%s) - started )) s"
    else
      echo "installed-e2e: FAILED (ended early, status $status) after $(( $(date +%s) - started )) s"
    fi
    [ "$status" -eq 0 ] && exit 1
  fi
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

# 1. The packages.
if [ -z "$packages" ]; then
  say "making the packages with scripts/package.sh ${QARN_PACKAGE_OPTIONS:-}"
  packages="$work/packages"
  # shellcheck disable=SC2086  # the options are words
  if bash "$root/scripts/package.sh" ${QARN_PACKAGE_OPTIONS:-} --output "$packages" > "$work/package.log" 2>&1; then
    pass "packages made (lintian, desktop-file-validate and appstreamcli passed)"
  else
    tail -n 30 "$work/package.log"
    fatal "scripts/package.sh"
  fi
fi
main_deb=$(ls "$packages"/qarn_*_amd64.deb 2> /dev/null | tail -n 1)
i386_deb=$(ls "$packages"/qarn-i386_*_i386.deb 2> /dev/null | tail -n 1)
[ -f "$main_deb" ] && [ -f "$i386_deb" ] || fatal "no qarn_*_amd64.deb and qarn-i386_*_i386.deb in $packages"
version=$(dpkg-deb -f "$main_deb" Version)
say "packages: $main_deb, $i386_deb (version $version)"

# 2. i386 as a second architecture, so that apt brings the 32-bit libraries.
if dpkg --print-foreign-architectures | grep -qx i386; then
  pass "i386 is a foreign architecture of dpkg already"
else
  dpkg --add-architecture i386 && added_i386=1 && pass "i386 added as a foreign architecture (removed again at the end)" \
    || fatal "dpkg --add-architecture i386"
fi

# 3. Installed as a musician installs them: apt with the recommendations.
installed_packages > "$work/packages-before.txt"
system_files > "$work/files-before.txt"
say "apt-get update"
apt-get -q update > "$work/apt-update.log" 2>&1 || { tail -n 20 "$work/apt-update.log"; fatal "apt-get update (Debian's mirror)"; }
say "apt-get install $main_deb $i386_deb"
if DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0 install "$main_deb" "$i386_deb" > "$work/install.log" 2>&1; then
  installed_packages > "$work/packages-installed.txt"
  mapfile -t new_packages < <(comm -13 "$work/packages-before.txt" "$work/packages-installed.txt" |
                                grep -v -x -E "qarn(-i386)?(:amd64|:i386)?")
  pass "apt-get install of both packages (it brought ${#new_packages[@]} more: ${new_packages[*]:-none})"
else
  tail -n 30 "$work/install.log"
  fatal "apt-get install of both packages"
fi
for package in qarn:amd64 qarn-i386:i386; do
  [ "$(dpkg-query -W -f='${Version}' "$package")" = "$version" ] || fail "$package is not installed at $version"
done
dpkg -L qarn qarn-i386 | sort -u > "$work/package-files.txt"

# 4. The menu entry: installed, valid, starting the installed command, its
# icon there.
desktop=/usr/share/applications/com.qarn.Wrapdesk.desktop
if [ -f "$desktop" ] && desktop-file-validate "$desktop" > "$work/desktop-file-validate.txt" 2>&1 \
   && grep -qx "Exec=wrapdesk" "$desktop" && [ "$(command -v wrapdesk)" = /usr/bin/wrapdesk ] \
   && grep -q "exec /opt/QARN/bin/Wrapdesk" /usr/bin/wrapdesk \
   && [ -f /usr/share/icons/hicolor/scalable/apps/com.qarn.Wrapdesk.svg ] \
   && grep -qx "Icon=com.qarn.Wrapdesk" "$desktop"; then
  pass "menu entry $desktop: valid (desktop-file-validate), Exec=wrapdesk is /usr/bin/wrapdesk, icon installed"
else
  cat "$work/desktop-file-validate.txt" 2> /dev/null
  fail "menu entry $desktop"
fi

# 5. The wrapdesk command line, in the musician's fresh HOME.
as_musician() { env -u QARN_BRIDGE_BUNDLE_FOLDER -u QARN_HOSTLING_FOLDER -u QARN_I386_LAUNCH HOME="$musician" "$@"; }
wrapdesk_cli() {   # wrapdesk_cli <log name> <arguments...>
  local name=$1; shift
  (cd "$musician" && as_musician wrapdesk "$@") > "$work/wrapdesk-$name.txt" 2>&1
}
if wrapdesk_cli help --help && grep -q -- "--bridge" "$work/wrapdesk-help.txt" \
   && wrapdesk_cli list-empty --list && ! grep -q $'\t' "$work/wrapdesk-list-empty.txt" \
   && grep -q "no plug-in list saved yet" "$work/wrapdesk-list-empty.txt" \
   && wrapdesk_cli status-empty --status && [ ! -s "$work/wrapdesk-status-empty.txt" ]; then
  pass "wrapdesk --help, --list and --status in a fresh HOME (nothing known: it says to scan first; nothing bridged)"
else
  tail -n 5 "$work"/wrapdesk-*.txt
  fail "wrapdesk's command line in a fresh HOME"
fi

# 6. Wrapdesk's window, started with the menu entry's command line, on an X
# server of this run, until its main window shows; then it is closed.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
x_server=$!
until [ -s "$work/display" ]; do
  kill -0 "$x_server" 2> /dev/null || { cat "$work/xvfb.log"; fatal "Xvfb did not start"; }
  sleep 0.2
done
export DISPLAY=":$(head -n 1 "$work/display")"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
(cd "$window_home" && exec env HOME="$window_home" $exec_line) > "$work/wrapdesk-window.txt" 2>&1 &
wrapdesk_window=$!
window() { { xdotool search --onlyvisible --name "$1" 2> /dev/null || true; } | head -n 1; }
main_window=""
# A first start asks which folders to scan for each format (the defaults are
# taken), says which of them are missing, scans them (32-bit plug-ins through
# the installed worker) and says when each scan is complete; the main window
# is then looked at with the plug-ins it found. (Five minutes guard against
# a box this loop does not know.)
# Each box is sent Return once (again only when it is still there 10 s later,
# said aloud): a folder chooser stays on the screen while its "Missing Folder"
# boxes are answered, and a second Return meant for it can reach the scan's
# progress box once it has gone, whose one button is Cancel.
answered=()
declare -A pressed_at=()
give_up=$(( $(date +%s) + 300 ))
while [ "${#answered[@]}" -lt 2 ] && kill -0 "$wrapdesk_window" 2> /dev/null && [ "$(date +%s)" -lt "$give_up" ]; do
  for dialog in "^Select folders to scan for " "^Missing Folder"; do
    id=$(window "$dialog")
    [ -n "$id" ] || continue
    if [ -n "${pressed_at[$id]:-}" ]; then
      [ $(( $(date +%s) - ${pressed_at[$id]} )) -lt 10 ] && continue
      echo "installed-e2e: window $id is still there 10 s after its Return; pressing it again"
    fi
    pressed_at[$id]=$(date +%s)
    xdotool windowfocus --sync "$id" key Return 2> /dev/null
  done
  for format in VST AudioUnit; do
    complete=$(window "^Scan complete of $format plug-ins")
    if [ -n "$complete" ]; then
      xdotool windowfocus --sync "$complete" key Return 2> /dev/null
      while [ -n "$(window "^Scan complete of $format plug-ins")" ] && kill -0 "$wrapdesk_window" 2> /dev/null; do sleep 0.2; done
      answered+=("$format")
    fi
  done
  sleep 0.2
done
main_window=$(window "^Pontivex - ")
# The shell of the subshell gave way to env, env to the wrapdesk script and
# that to the program it starts, all in one process.
if [ "${#answered[@]}" -eq 2 ] && [ -n "$main_window" ] && [ "$(readlink "/proc/$wrapdesk_window/exe")" = /opt/QARN/bin/Wrapdesk ]; then
  xwd -root -silent 2> /dev/null | xwdtopnm 2> /dev/null | pnmtopng > "$work/wrapdesk-window.png" 2> /dev/null
  # Closed as from the terminal it was started in (Ctrl+C): Wrapdesk quits
  # on SIGINT as on its close button, and ends with status 0.
  kill -INT "$wrapdesk_window"
  if wait "$wrapdesk_window"; then
    pass "wrapdesk (the menu entry's command) showed its main window, run by /opt/QARN/bin/Wrapdesk, scanned on its first start (VST and AudioUnit folders; $(grep -o "<PLUGIN " "$window_home/Library/Application Support/QARN/Wrapdesk.settings" 2> /dev/null | wc -l) plug-in entries saved), and quit on Ctrl+C with status 0 (screen: $work/wrapdesk-window.png)"
  else
    fail "wrapdesk's window did not close cleanly"
  fi
else
  cat "$work/wrapdesk-window.txt"
  fail "wrapdesk's main window did not show after its first scans (scans answered: ${answered[*]:-none}; or not from /opt/QARN/bin/Wrapdesk)"
  kill "$wrapdesk_window" 2> /dev/null; wait "$wrapdesk_window" 2> /dev/null
fi
wrapdesk_window=""

# 7. A 64-bit plug-in (scanned in Wrapdesk's own process) and a 32-bit one
# (through the installed 32-bit scanner worker) bridged with the installed
# command into the musician's ~/.vst, which the workstations search.
copy_of() {   # the plug-in file of the copy that wrapdesk --list names for a plug-in
  awk -F '\t' -v plugin="$1" '$3 == plugin && $4 != "-" { print $4 }' "$work/wrapdesk-list.txt" | head -n 1 |
    while read -r copy; do echo "$copy/Contents/MacOS/$(basename "$copy" .vst).so"; done
}
if wrapdesk_cli bridge-64 --background-scanning off --scan "$zamaxim" --bridge "$zamaxim"; then
  pass "wrapdesk --scan and --bridge of the 64-bit $zamaxim"
else
  cat "$work/wrapdesk-bridge-64.txt"; fail "bridging the 64-bit $zamaxim"
fi
if wrapdesk_cli bridge-32 --background-scanning on --scan "$zynreverb" --bridge "$zynreverb" \
   && grep -q "scanner worker: /opt/QARN/bin-i386/Wrapdesk, started" "$musician/Library/Logs/QARN/PontivexLog.txt"; then
  pass "wrapdesk --scan (through the installed 32-bit worker /opt/QARN/bin-i386/Wrapdesk) and --bridge of the 32-bit $zynreverb"
else
  cat "$work/wrapdesk-bridge-32.txt"; grep "scanner worker" "$musician/Library/Logs/QARN/PontivexLog.txt"
  fail "bridging the 32-bit $zynreverb"
fi
wrapdesk_cli list --list
copy_64=$(copy_of "$zamaxim")
copy_32=$(copy_of "$zynreverb")
if wrapdesk_cli status --status && [ "$(grep -c "^working" "$work/wrapdesk-status.txt")" = 2 ] \
   && [ -f "$copy_64" ] && [ -f "$copy_32" ] \
   && [[ "$copy_64" == "$musician/.vst/"* ]] && [[ "$copy_32" == "$musician/.vst/"* ]] \
   && cmp -s "$copy_64" /opt/QARN/Ferrolink.vst/Contents/MacOS/Ferrolink.so \
   && cmp -s "$copy_32" /opt/QARN/Ferrolink.vst/Contents/MacOS/Ferrolink.so; then
  pass "wrapdesk --status: both copies working; $copy_64 and $copy_32 are the installed Ferrolink.so"
else
  cat "$work/wrapdesk-list.txt" "$work/wrapdesk-status.txt"
  fatal "the bridged copies"
fi

# The copies write their own logs (Wrapdesk's "write bridge logs" setting,
# as a musician switches it on to report a problem), beside Hostling's, so
# that a failure below can be read from both.
settings="$musician/Library/Application Support/QARN/Wrapdesk.settings"
sed -i 's|<VALUE name="writeBridgeLogs" val="0"/>|<VALUE name="writeBridgeLogs" val="1"/>|' "$settings"
grep -q '<VALUE name="writeBridgeLogs" val="1"/>' "$settings" || fail "the copies' logs could not be switched on in $settings"

# 8. and 9. The copies in the workstations, each against the plug-in itself
# in the same workstation (the 32-bit reverb against the installed 32-bit
# Hostling played directly); the Ardour sessions also show which Hostling
# each copy started.
workstation_tests() {   # workstation_tests <name> <gtest filter>
  (cd "$musician" && as_musician QARN_COPY_64="$copy_64" QARN_COPY_32="$copy_32" QARN_INSTALLED_FOLDER=/opt/QARN \
     "$tests" --gtest_filter="$2") > "$work/$1.txt" 2>&1
  local status=$?
  grep -E "^(ardour|audacity|hostling): |^\[ +(OK|FAILED|SKIPPED) +\] Installed" "$work/$1.txt" | sed 's/^/    /'
  # The copies' logs of this step, kept apart.
  mkdir -p "$work/$1-bridge-logs"
  mv "$musician/Library/Logs/QARN/"FerrolinkLog-*.txt "$work/$1-bridge-logs/" 2> /dev/null
  return "$status"
}
say "Ardour 7: the copies against the plug-ins"
if workstation_tests ardour 'InstalledCopyInArdour.*' && ! grep -q "\[  SKIPPED \]" "$work/ardour.txt"; then
  pass "Ardour 7 renders through the 64-bit copy as through the native limiter, and through the 32-bit copy as the installed 32-bit Hostling plays"
else
  grep -B2 -A12 "Failure" "$work/ardour.txt" | head -n 60
  fail "Ardour 7 with the installed copies ($work/ardour.txt)"
fi
if grep -q "^hostling: the 64-bit copy in Ardour: program /opt/QARN/bin/Hostling," "$work/ardour.txt" \
   && grep -q "^hostling: the 32-bit copy in Ardour: program .*, command line: [^ ]*qemu-i386 /opt/QARN/bin-i386/Hostling " "$work/ardour.txt"; then
  pass "each copy ran the installed Hostling of its architecture (/proc/<pid>/exe and command line)"
else
  fail "a copy did not run the installed Hostling of its architecture (see the hostling: lines)"
fi

# Audacity's scripting pipe has one name per user: another Audacity of this
# user (another test run) is waited for.
while pgrep -x -u "$(id -u)" audacity > /dev/null; do
  [ -n "${waiting:-}" ] || { say "waiting for another Audacity of this user to end"; waiting=1; }
  sleep 1
done
say "Audacity 3.2: the copies against the plug-ins"
if workstation_tests audacity 'InstalledCopyInAudacity.*' && ! grep -q "\[  SKIPPED \]" "$work/audacity.txt"; then
  pass "Audacity 3.2 renders through the 64-bit copy as through the native limiter, and through the 32-bit copy as the installed 32-bit Hostling plays"
else
  grep -B2 -A12 "Failure" "$work/audacity.txt" | head -n 60
  fail "Audacity 3.2 with the installed copies ($work/audacity.txt)"
fi

# 10. The purge: nothing of the packages stays outside the musician's home.
kill "$x_server" 2> /dev/null; wait "$x_server" 2> /dev/null; x_server=""
# Hostling ends by itself once its last copy has gone (within seconds).
for _ in $(seq 1 300); do [ -z "$(programs_of_this_run)" ] && break; sleep 0.2; done
[ -z "$(programs_of_this_run)" ] || fail "Hostlings of this run still run a minute after the workstations ended: $(programs_of_this_run)"
say "apt-get purge qarn qarn-i386 ${new_packages[*]:-}"
if purge_everything_installed; then
  pass "apt-get purge of qarn, qarn-i386${new_packages[*]:+ and what they brought (${new_packages[*]})}"
else
  cat "$work/purge.log"; fail "apt-get purge"
fi
installed_packages > "$work/packages-after.txt"
system_files > "$work/files-after.txt"
left=()
while IFS= read -r path; do
  [ "$path" != "/." ] || continue                            # dpkg -L begins with the root
  { [ -e "$path" ] || [ -L "$path" ]; } || continue
  grep -qxF "$path" "$work/files-before.txt" && continue   # a folder of the system (/usr/share, ...)
  left+=("$path")
done < "$work/package-files.txt"
if [ "${#left[@]}" -eq 0 ] && [ ! -e /opt/QARN ] && ! qarn_installed; then
  pass "no file of dpkg -L qarn qarn-i386 is left (/opt/QARN is gone)"
else
  fail "left after the purge: ${left[*]:-} $( [ -e /opt/QARN ] && echo /opt/QARN)"
fi
if diff "$work/files-before.txt" "$work/files-after.txt" > "$work/files.diff" \
   && diff "$work/packages-before.txt" "$work/packages-after.txt" > "$work/packages.diff"; then
  pass "/opt, /usr and /etc hold the same files as before the installation, and the same packages are installed"
else
  head -n 40 "$work/files.diff" "$work/packages.diff"
  fail "/opt, /usr, /etc or the installed packages differ from before the installation"
fi

[ "$failures" -eq 0 ]
