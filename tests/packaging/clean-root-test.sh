#!/usr/bin/env bash
# The Debian packages in a fresh Debian root, as a musician gets them:
#
#   tests/packaging/clean-root-test.sh <source folder> <build folder> <i386 build folder>
#                                      <packaged-bridge-probe> <test effect VST2 .so>
#
# 1. scripts/package.sh makes the packages from the builds (they pass lintian,
#    desktop-file-validate and appstreamcli); a copy with an older version
#    number is the installation to upgrade from.
# 2. mmdebstrap makes a minimal root of the machine's release from the
#    machine's own Debian sources, with i386 as a second architecture. It is
#    kept as a tarball in /var/cache/qarn (QARN_PACKAGE_TEST_CACHE) and made
#    again when it is a week old; downloaded packages are kept there too.
# 3. In the root: `apt-get install ./qarn*.deb` of the older version brings
#    every dependency (qemu-user through the recommendation), the project's
#    version upgrades it in place; Wrapdesk starts (on an X server of this
#    test, shared with the root) and its packaged 32-bit worker scans the
#    32-bit plug-ins of Debian's zynaddsubfx-vst:i386; bridged copies made
#    there from the packaged bundles play through the packaged Hostling of
#    their architecture; `apt-get purge` and autoremove leave the root's
#    files as they were before the installation.
#
# Exits 77 (skipped) with the reason when this machine cannot make or enter a
# fresh root (not root, no mmdebstrap, no i386 build, no Debian mirror).
set -euo pipefail

source_folder=$(realpath "$1")
build=$(realpath "$2")
build_i386=$(realpath -m "$3")
probe=$(realpath "$4")
effect=$(realpath "$5")

started=$(date +%s)
say() { echo "packaging-test: [$(( $(date +%s) - started )) s] $*"; }
skip() { echo "packaging-test: SKIPPED: $*"; exit 77; }
fail() { echo "packaging-test: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "making and entering a fresh root needs root (chroot and mounts); run the test as root"
command -v mmdebstrap > /dev/null || skip "mmdebstrap is missing (bash scripts/setup.sh installs it)"
command -v Xvfb > /dev/null || skip "Xvfb is missing (bash scripts/setup.sh installs it)"
[ -x "$build_i386/bin/Hostling" ] && [ -x "$build_i386/bin/Wrapdesk" ] \
  || skip "the i386 build is missing in $build_i386 (bash scripts/build.sh)"

scratch=$(mktemp -d /var/tmp/qarn-packaging-test.XXXXXX)
root="$scratch/root"
mkdir "$root"
x_server=""

# Nothing under the root is deleted while anything is mounted there: the
# root holds mounts of this machine's /proc, /dev and X socket folder.
mounted_in_root() { awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r; }
cleanup() {
  set +e
  [ -n "$x_server" ] && kill "$x_server" 2> /dev/null && wait "$x_server" 2> /dev/null
  # Programs of the root still running (a failed step) end before the unmount.
  for process in /proc/[0-9]*; do
    if [ "$(readlink "$process/root" 2> /dev/null)" = "$root" ]; then kill -KILL "${process#/proc/}" 2> /dev/null; fi
  done
  for mount_point in $(mounted_in_root); do umount -l "$mount_point"; done
  if [ -n "$(mounted_in_root)" ]; then
    echo "packaging-test: left $scratch in place: something is still mounted in it" >&2
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP
trap 'echo "packaging-test: FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR

# 1. The packages of the project's version, and the same again as an older
# version to upgrade from.
version=$(sed -n 's/^project (QARN VERSION \([0-9][0-9.]*\).*/\1/p' "$source_folder/CMakeLists.txt")
older="$version~older1"
say "packaging $version"
QARN_BUILD_DIR="$build" QARN_I386_BUILD_DIR="$build_i386" \
  bash "$source_folder/scripts/package.sh" --no-build --output "$scratch/current" > "$scratch/package.log" 2>&1 \
  || { cat "$scratch/package.log"; fail "scripts/package.sh ($version), with lintian and the metadata checks"; }
mkdir -p "$scratch/older"
for deb in "$scratch/current"/*.deb; do
  tree="$scratch/older/tree"
  dpkg-deb -R "$deb" "$tree"
  sed -i "s/^Version: .*/Version: $older/; s/(= $version)/(= $older)/" "$tree/DEBIAN/control"
  package=$(dpkg-deb -f "$deb" Package) architecture=$(dpkg-deb -f "$deb" Architecture)
  dpkg-deb -Znone --build "$tree" "$scratch/older/${package}_${older}_${architecture}.deb" > /dev/null
  rm -rf "$tree"
done
grep "^[EW]: " "$scratch/package.log" || true
say "packages built and checked"

# 2. A fresh root of this machine's release from its own Debian sources.
. /etc/os-release
suite=${VERSION_CODENAME:?the release has no code name in /etc/os-release}
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && grep -qs "$suite" "$file" && grep -qs "debian" "$file" && sources+=("$file")
done
[ "${#sources[@]}" -gt 0 ] || skip "no Debian sources for $suite in /etc/apt"

cache=${QARN_PACKAGE_TEST_CACHE:-/var/cache/qarn}
tarball="$cache/root-$suite-amd64-i386.tar"
tarball_being_made="$cache/root-$suite-amd64-i386.new.tar"   # mmdebstrap makes a tarball of a name ending in .tar
mkdir -p "$cache/archives/partial"
exec 9> "$cache/root.lock"
flock 9
if [ -z "$(find "$tarball" -mtime -7 2> /dev/null)" ]; then
  say "making a fresh $suite root with mmdebstrap from ${sources[*]} (kept in $tarball)"
  if ! mmdebstrap --variant=apt --architectures=amd64,i386 --skip=cleanup/apt/lists \
         "$suite" "$tarball_being_made" "${sources[@]}" > "$scratch/mmdebstrap.log" 2>&1; then
    rm -f "$tarball_being_made"
    tail -n 20 "$scratch/mmdebstrap.log"
    if grep -qiE "could not resolve|failed to fetch|temporary failure|connection (refused|timed out)|network is unreachable" \
         "$scratch/mmdebstrap.log"; then
      skip "the Debian mirror cannot be reached, so no fresh root can be made"
    fi
    fail "mmdebstrap could not make a root"
  fi
  mv "$tarball_being_made" "$tarball"
fi
tar -C "$root" -xf "$tarball"
flock -u 9
say "root unpacked"

mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/.X11-unix"

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
apt_in_root() { in_root apt-get -q -y -o APT::Keep-Downloaded-Packages=true -o Dpkg::Use-Pty=0 "$@"; }

# What the root holds before the installation: everything but the package
# manager's own records, caches, logs and the folders of running programs.
root_files() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./sys -o -path ./run -o -path ./tmp \
                                 -o -path ./home -o -path ./root -o -path ./var/cache -o -path ./var/log \
                                 -o -path ./var/lib/apt -o -path ./var/lib/dpkg \) -prune -o -print) | sort
}

apt_in_root update > "$scratch/apt-update.log" 2>&1 || { cat "$scratch/apt-update.log"; skip "the Debian mirror cannot be reached from the root"; }
root_files > "$scratch/files-fresh.txt"

mkdir -p "$root/tmp/qarn-debs"
cp "$scratch/older"/*.deb "$scratch/current"/*.deb "$root/tmp/qarn-debs/"
debs_of() { echo "/tmp/qarn-debs/qarn_${1}_amd64.deb" "/tmp/qarn-debs/qarn-i386_${1}_i386.deb"; }

# Purges both packages; every file they had is gone, the folders of the
# system stay.
purge_and_check() {   # purge_and_check <log name>
  in_root dpkg -L qarn qarn-i386 | sort -u > "$scratch/package-files.txt"
  apt_in_root purge qarn qarn-i386 > "$scratch/$1.log" 2>&1 || { cat "$scratch/$1.log"; fail "apt-get purge"; }
  local left=() path
  while IFS= read -r path; do
    [ -e "$root$path" ] || [ -L "$root$path" ] || continue
    [ -d "$root$path" ] && [ ! -L "$root$path" ] && [[ "$path" != /opt/QARN* ]] && continue
    left+=("$path")
  done < "$scratch/package-files.txt"
  [ "${#left[@]}" -eq 0 ] || fail "left after the purge: ${left[*]}"
  [ -d "$root/opt" ] || fail "the purge took the system's /opt away"
}

# 3. A first installation as a musician makes it, with the recommendations
# (but not qemu-user's own, which would register qemu with this machine's
# kernel), then a purge. What the root holds then (the dependencies and the
# 32-bit plug-ins the test uses, nothing of QARN) is what the purge at the
# end must leave.
say "installing $version into the fresh root"
apt_in_root install $(debs_of "$version") qemu-user-binfmt- qemu-user-binfmt:i386- \
  > "$scratch/install-first.log" 2>&1 || { cat "$scratch/install-first.log"; fail "apt-get install of $version"; }
in_root dpkg-query -W -f='${Status}\n' qemu-user | grep -q "install ok installed" \
  || fail "qemu-user did not come with the recommendation of qarn-i386"
say "installing 32-bit plug-ins (zynaddsubfx-vst:i386) for the scan and the bridge"
apt_in_root install --no-install-recommends zynaddsubfx-vst:i386 > "$scratch/install-zyn.log" 2>&1 \
  || { cat "$scratch/install-zyn.log"; fail "apt-get install zynaddsubfx-vst:i386"; }
purge_and_check purge-first
root_files > "$scratch/files-before.txt"

say "installing $older, then upgrading to $version"
apt_in_root install $(debs_of "$older") > "$scratch/install-older.log" 2>&1 \
  || { cat "$scratch/install-older.log"; fail "apt-get install of $older"; }
apt_in_root install $(debs_of "$version") > "$scratch/install.log" 2>&1 \
  || { cat "$scratch/install.log"; fail "apt-get install of $version over $older"; }
grep -q "Unpacking qarn (${version}) over (${older})" "$scratch/install.log" || { cat "$scratch/install.log"; fail "qarn was not upgraded in place"; }
for package in qarn:amd64 qarn-i386:i386; do
  [ "$(in_root dpkg-query -W -f='${Version}' "$package")" = "$version" ] || fail "$package is not at $version after the upgrade"
done
rm -rf "$root/tmp/qarn-debs"

for program in /usr/bin/wrapdesk /opt/QARN/bin/Wrapdesk /opt/QARN/bin/Hostling \
               /opt/QARN/bin-i386/Wrapdesk /opt/QARN/bin-i386/Hostling; do
  in_root test -x "$program" || fail "$program is not installed"
done
grep -q "exec /opt/QARN/bin/Wrapdesk" "$root/usr/bin/wrapdesk" || fail "wrapdesk does not start /opt/QARN/bin/Wrapdesk"
# Every library the programs link is there for their architecture.
for program in /opt/QARN/bin/Wrapdesk /opt/QARN/bin/Hostling /opt/QARN/Ferrolink.vst/Contents/MacOS/Ferrolink.so; do
  if in_root ldd "$program" | grep "not found"; then fail "$program misses libraries in the root"; fi
done
for program in /opt/QARN/bin-i386/Wrapdesk /opt/QARN/bin-i386/Hostling; do
  if in_root qemu-i386 /lib/ld-linux.so.2 --list "$program" | grep "not found"; then fail "$program misses i386 libraries in the root"; fi
done

# An X server of this test; the root sees its socket folder.
"$(command -v Xvfb)" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$scratch/display" 2> "$scratch/xvfb.log" &
x_server=$!
while [ ! -s "$scratch/display" ]; do
  kill -0 "$x_server" 2> /dev/null || { cat "$scratch/xvfb.log"; fail "Xvfb did not start"; }
  sleep 0.2
done
display=":$(head -n 1 "$scratch/display")"
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"

# A musician's account (no entry in the root's password file is needed).
musician=4242
as_musician() {   # as_musician <home> <command...>: runs in place of the calling shell
  local home=$1; shift
  mkdir -p "$root$home"; chown "$musician:$musician" "$root$home"
  exec chroot --userspec="$musician:$musician" "$root" env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY="$display" LANG=C.UTF-8 "$@"
}
# Waits until every program started in the root has ended.
wait_for_root_to_be_idle() {
  local running
  while running=$(for process in /proc/[0-9]*; do
                    [ "$(readlink "$process/root" 2> /dev/null)" = "$root" ] && tr '\0' ' ' < "$process/cmdline" && echo
                  done; true) && [ -n "$running" ]; do
    [ "$running" = "${reported:-}" ] || { say "waiting for programs of the root to end: $running"; reported=$running; }
    sleep 0.2
  done
}

say "starting wrapdesk"
(as_musician /home/musician wrapdesk > "$scratch/wrapdesk.out" 2>&1) &
wrapdesk=$!
wrapdesk_log="$root/home/musician/Library/Logs/QARN/PontivexLog.txt"
wrapdesk_settings="$root/home/musician/Library/Application Support/QARN/Wrapdesk.settings"
window() { { DISPLAY=$display xdotool search --onlyvisible --name "$1" 2> /dev/null || true; } | head -n 1; }
press() {   # press <window> <key>
  DISPLAY=$display xdotool windowfocus --sync "$1" key "$2" 2> /dev/null || true
}
# Each box is sent its key once: the folder chooser stays on the screen while
# the "Missing Folder" boxes it opens are answered, and a second Return meant
# for it reached the scan's progress box once it had gone, whose one button is
# Cancel. A box still there 10 s after its key is pressed again, said aloud.
declare -A pressed_at=()
press_once() {   # press_once <window> <key>
  local now; now=$(date +%s)
  if [ -n "${pressed_at[$1]:-}" ]; then
    [ $(( now - ${pressed_at[$1]} )) -lt 10 ] && return 0
    say "window $1 is still there 10 s after its key; pressing $2 again"
  fi
  pressed_at[$1]=$now
  press "$1" "$2"
}
# Its first start asks which folders to scan (the default VST folders are
# taken), says which of them are missing, scans them with the packaged
# 32-bit worker and reports in a box when the scan is complete.
complete=""
while [ -z "$complete" ]; do
  if ! kill -0 "$wrapdesk" 2> /dev/null; then
    cat "$scratch/wrapdesk.out" "$wrapdesk_log" 2> /dev/null
    fail "Wrapdesk ended before its first scan was complete"
  fi
  chooser=$(window "^Select folders to scan for VST plug-ins")
  [ -n "$chooser" ] && press_once "$chooser" Return
  missing=$(window "^Missing Folder")
  [ -n "$missing" ] && press_once "$missing" Return
  complete=$(window "^Scan complete of VST plug-ins")
  sleep 0.2
done
grep -q "scanner worker: /opt/QARN/bin-i386/Wrapdesk, started" "$wrapdesk_log" \
  || { cat "$wrapdesk_log"; fail "Wrapdesk did not start the packaged 32-bit scanner worker"; }
grep "scanner worker: " "$wrapdesk_log"
[ -n "$(window "^Pontivex - ")" ] || fail "Wrapdesk shows no main window"
picture="$build/tests/packaging/wrapdesk-in-fresh-root.png"
mkdir -p "$(dirname "$picture")"
DISPLAY=$display xwd -root -silent | xwdtopnm 2> /dev/null | pnmtopng > "$picture"
say "the screen with Wrapdesk: $picture"
# The plug-ins it found are saved in its settings once the box is answered.
press "$complete" Return
until grep -qs "ZynReverb" "$wrapdesk_settings"; do
  kill -0 "$wrapdesk" 2> /dev/null || { cat "$wrapdesk_log"; fail "Wrapdesk ended before it listed ZynReverb"; }
  sleep 0.2
done
kill -TERM "$wrapdesk"
wait "$wrapdesk" || true
wait_for_root_to_be_idle
say "Wrapdesk ran and scanned with its packaged 32-bit worker"

# Bridged copies made in the root from the packaged bundles, each played
# through the packaged Hostling of its plug-in's architecture.
mkdir -p "$root/home/probe"
cp "$probe" "$root/home/probe/packaged-bridge-probe"
cp "$effect" "$root/home/probe/Qarn Test Effect.so"
run_probe() {   # run_probe <name> <expected Hostling> <probe arguments...>
  local name=$1 expected=$2; shift 2
  say "bridging $name in the root"
  if ! (as_musician "/home/probe/$name" /home/probe/packaged-bridge-probe "$@" > "$scratch/probe-$name.txt" 2>&1); then
    cat "$scratch/probe-$name.txt"
    fail "the bridged copy of $name did not play right"
  fi
  grep -q "^Hostling: \(.* \)\?$expected\( \|$\)" "$scratch/probe-$name.txt" \
    || { cat "$scratch/probe-$name.txt"; fail "the bridged copy of $name did not start $expected"; }
  grep "^Hostling: \|^largest\|^reverb" "$scratch/probe-$name.txt"
}
run_probe effect "/opt/QARN/bin/Hostling" "/home/probe/Qarn Test Effect.so" "Qarn Test Effect" "-" native
run_probe reverb "/opt/QARN/bin-i386/Hostling" \
  /usr/lib/vst/ZynReverb.so ZynReverb ZynAddSubFX reverb
kill "$x_server"; wait "$x_server" 2> /dev/null || true; x_server=""
umount "$root/tmp/.X11-unix"

# Hostling quits by itself once its last copy has gone.
wait_for_root_to_be_idle

say "purging"
purge_and_check purge
root_files > "$scratch/files-after.txt"
if ! diff "$scratch/files-before.txt" "$scratch/files-after.txt" > "$scratch/files.diff"; then
  cat "$scratch/files.diff"
  fail "the root's files after the purge differ from those before the installation"
fi
if comm -23 "$scratch/files-fresh.txt" "$scratch/files-after.txt" | grep .; then
  fail "files of the fresh root are gone after the purge"
fi
say "passed: installed, upgraded, ran and purged without a trace"
