#!/usr/bin/env bash
# Installs every Debian package that building, testing and the tools need.
# Idempotent: a second run installs nothing new.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

NATIVE_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  juce-modules-source fst-dev
  libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev
  libxinerama-dev libxrandr-dev libxcursor-dev libxcomposite-dev
  libpng-dev libjpeg-dev zlib1g-dev libflac-dev libvorbis-dev libogg-dev
  googletest libgtest-dev
  xvfb xauth x11-utils xdotool file x11-apps netpbm
  openbox xsettingsd
  g++-multilib qemu-user
  zam-plugins dragonfly-reverb-vst
  ardour                     # the test workstation: ardour7-lua and its VST2 scanner
  audacity                   # the second test workstation, driven through mod-script-pipe
  clang libclang-rt-14-dev
  lintian desktop-file-utils appstream librsvg2-bin   # scripts/package.sh
  mmdebstrap                 # the packages' test in a fresh root
)

I386_PACKAGES=(
  libfreetype-dev:i386 libfontconfig1-dev:i386 libx11-dev:i386 libxext-dev:i386
  libxinerama-dev:i386 libxrandr-dev:i386 libxcursor-dev:i386
  libpng-dev:i386 libjpeg-dev:i386 zlib1g-dev:i386 libasound2-dev:i386
  libstdc++-12-dev:i386
  zynaddsubfx-vst:i386
  libgl1:i386 libsamplerate0:i386 libzita-convolver4:i386
  libflac-dev:i386 libvorbis-dev:i386 libogg-dev:i386
)

# 32-bit VST3 bundles for the i386 Hostling's tests. Debian's i386 package
# cannot be installed beside the 64-bit one, so it is unpacked here instead.
ZAM_I386_DIR="${QARN_ZAM_I386_DIR:-/var/lib/qarn/zam-plugins-i386}"

unpack_zam_i386() {
  if [ -d "$ZAM_I386_DIR/usr/lib/vst3" ]; then return 0; fi
  local scratch
  scratch="$(mktemp -d)"
  chmod 755 "$scratch"
  ( cd "$scratch" && $SUDO apt-get download -qq zam-plugins:i386 2>/dev/null )
  $SUDO mkdir -p "$ZAM_I386_DIR"
  $SUDO dpkg-deb -x "$scratch"/zam-plugins_*_i386.deb "$ZAM_I386_DIR"
  rm -rf "$scratch"
  echo "setup: unpacked zam-plugins:i386 into $ZAM_I386_DIR"
}

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
for p in "${NATIVE_PACKAGES[@]}" "${I386_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: every package is installed"
else
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

unpack_zam_i386
echo "setup: done"
