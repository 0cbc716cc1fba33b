#!/usr/bin/env bash
# scripts/install.sh into a temporary prefix, from build folders made here:
# the installed layout, a second installation that replaces the first, and a
# refusal that leaves an installation alone when something is not built.
#
#   tests/install/install-test.sh <source folder>
set -euo pipefail

source_folder=$(realpath "$1")
install_script="$source_folder/scripts/install.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "install-test: FAILED: $*" >&2; exit 1; }
check() { local what=$1; shift; "$@" || fail "$what"; echo "install-test: ok: $what"; }

# Build folders as scripts/build.sh leaves them, with the version in every file.
make_build() {   # make_build <version>
  local build="$scratch/build" build_i386="$scratch/build-i386"
  mkdir -p "$build/bin" "$build_i386/bin"
  for program in "$build/bin/Wrapdesk" "$build/bin/Hostling" "$build_i386/bin/Hostling"; do
    printf '#!/bin/sh\necho %s %s\n' "$(basename "$(dirname "$(dirname "$program")")")" "$1" > "$program"
    chmod 755 "$program"
  done
  for base in Ferrolink FerrolinkInstrument; do
    for extension in vst component; do
      local bundle="$build/bridge-bundles/$base.$extension/Contents"
      rm -rf "$build/bridge-bundles/$base.$extension"
      mkdir -p "$bundle/MacOS"
      echo "$base $1" > "$bundle/MacOS/$base.so"
      chmod 755 "$bundle/MacOS/$base.so"
      echo "<plist><string>$base</string><string>$1</string></plist>" > "$bundle/Info.plist"
    done
  done
}

run_install() {   # run_install <prefix>
  QARN_BUILD_DIR="$scratch/build" QARN_I386_BUILD_DIR="$scratch/build-i386" bash "$install_script" "$1"
}

prefix="$scratch/prefix with space/QARN"

make_build 1
check "first installation runs" run_install "$prefix" > "$scratch/out1.txt"
for base in Ferrolink FerrolinkInstrument; do
  for extension in vst component; do
    bundle="$prefix/$base.$extension"
    check "$base.$extension executable" test -x "$bundle/Contents/MacOS/$base.so"
    check "$base.$extension Info.plist" grep -q "<string>$base</string>" "$bundle/Contents/Info.plist"
  done
done
check "Wrapdesk in bin" bash -c '[ "$("$1/bin/Wrapdesk")" = "build 1" ]' _ "$prefix"
check "native Hostling in bin" bash -c '[ "$("$1/bin/Hostling")" = "build 1" ]' _ "$prefix"
check "i386 Hostling in bin-i386" bash -c '[ "$("$1/bin-i386/Hostling")" = "build-i386 1" ]' _ "$prefix"
check "nothing else at the top" bash -c '[ "$(ls -A "$1" | tr "\n" " ")" = "Ferrolink.component Ferrolink.vst FerrolinkInstrument.component FerrolinkInstrument.vst bin bin-i386 " ]' _ "$prefix"
check "a prefix of its own is explained" grep -q "QARN_BRIDGE_BUNDLE_FOLDER=$prefix" "$scratch/out1.txt"

# What is left in an installed bundle from an older version goes with it.
touch "$prefix/Ferrolink.vst/Contents/MacOS/stale.so"
make_build 2
check "second installation runs" run_install "$prefix" > /dev/null
check "bundles replaced" grep -q "Ferrolink 2" "$prefix/Ferrolink.vst/Contents/MacOS/Ferrolink.so"
check "nothing of the old bundle left" test ! -e "$prefix/Ferrolink.vst/Contents/MacOS/stale.so"
check "programs replaced" bash -c '[ "$("$1/bin-i386/Hostling")" = "build-i386 2" ]' _ "$prefix"

# Something not built: nothing is touched and the missing piece is named.
make_build 3
rm "$scratch/build-i386/bin/Hostling"
if run_install "$prefix" > "$scratch/out3.txt" 2>&1; then fail "installed without the i386 Hostling"; fi
check "the missing program is named" grep -q "build-i386/bin/Hostling" "$scratch/out3.txt"
check "the installation is left as it was" grep -q "Ferrolink 2" "$prefix/Ferrolink.vst/Contents/MacOS/Ferrolink.so"

# A prefix that cannot be written is refused with a message.
if [ "$(id -u)" -ne 0 ]; then
  make_build 4
  if run_install "/proc/qarn" > "$scratch/out4.txt" 2>&1; then fail "installed into /proc"; fi
  check "an unwritable prefix is explained" grep -q "cannot write" "$scratch/out4.txt"
fi

echo "install-test: passed"
