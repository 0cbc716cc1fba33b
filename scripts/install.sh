#!/usr/bin/env bash
# Installs the built programs and bridge bundles into one folder:
#
#   scripts/install.sh [prefix]          (default /opt/QARN)
#
#   <prefix>/Ferrolink.vst                    the four bridge bundles, which
#   <prefix>/FerrolinkInstrument.vst          Wrapdesk copies when it bridges
#   <prefix>/Ferrolink.component
#   <prefix>/FerrolinkInstrument.component
#   <prefix>/bin/Wrapdesk                     the manager (64-bit)
#   <prefix>/bin/Hostling                     Hostling for 64-bit plug-ins
#   <prefix>/bin-i386/Hostling                Hostling for 32-bit plug-ins
#
# It installs what scripts/build.sh built (build/ and build-i386/ beside this
# folder, or the folders named by QARN_BUILD_DIR and QARN_I386_BUILD_DIR) and
# builds nothing itself. A second run replaces what the first installed.
# /opt/QARN is where Wrapdesk and the bridged copies look without being told;
# for another prefix see the README ("Installing").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(realpath -m "${1:-/opt/QARN}")
build=$(realpath -m "${QARN_BUILD_DIR:-$root/build}")
build_i386=$(realpath -m "${QARN_I386_BUILD_DIR:-$root/build-i386}")
bundles="$build/bridge-bundles"

bundle_names=(Ferrolink.vst FerrolinkInstrument.vst Ferrolink.component FerrolinkInstrument.component)

if [ "$prefix" = "/" ]; then
  echo "install: the prefix must be a folder of its own, not /" >&2
  exit 1
fi

# Everything must be there before anything is copied, so that a failed run
# leaves an earlier installation as it was.
missing=()
for program in "$build/bin/Wrapdesk" "$build/bin/Hostling" "$build_i386/bin/Hostling"; do
  [ -f "$program" ] && [ -x "$program" ] || missing+=("$program")
done
for name in "${bundle_names[@]}"; do
  base=${name%.*}
  [ -f "$bundles/$name/Contents/Info.plist" ] && [ -f "$bundles/$name/Contents/MacOS/$base.so" ] \
    || missing+=("$bundles/$name")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install: not built yet:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  echo "install: build first with: bash scripts/build.sh" >&2
  exit 1
fi

if ! mkdir -p "$prefix/bin" "$prefix/bin-i386" 2>/dev/null || [ ! -w "$prefix" ]; then
  echo "install: cannot write to $prefix (run as root, or give a prefix of your own)" >&2
  exit 1
fi

install -m 755 "$build/bin/Wrapdesk" "$prefix/bin/Wrapdesk"
install -m 755 "$build/bin/Hostling" "$prefix/bin/Hostling"
install -m 755 "$build_i386/bin/Hostling" "$prefix/bin-i386/Hostling"

# A bundle is replaced whole, so nothing of an older one is left inside it.
for name in "${bundle_names[@]}"; do
  staging="$prefix/.$name.new"
  rm -rf "$staging"
  cp -R "$bundles/$name" "$staging"
  chmod -R u+rwX,go+rX,go-w "$staging"
  rm -rf "${prefix:?}/$name"
  mv "$staging" "$prefix/$name"
done

echo "install: installed into $prefix"
for name in "${bundle_names[@]}"; do echo "  $prefix/$name"; done
echo "  $prefix/bin/Wrapdesk"
echo "  $prefix/bin/Hostling"
echo "  $prefix/bin-i386/Hostling"

if [ "$prefix" != "/opt/QARN" ]; then
  echo "install: outside /opt/QARN, start Wrapdesk as"
  echo "  QARN_BRIDGE_BUNDLE_FOLDER=$prefix $prefix/bin/Wrapdesk"
  echo "and let the workstation find Hostling with QARN_HOSTLING_FOLDER=$prefix"
fi
