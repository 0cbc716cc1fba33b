#!/usr/bin/env bash
# Builds the Debian packages of QARN into dist/:
#
#   bash scripts/package.sh [--no-build] [--no-checks] [--output FOLDER]
#
#   dist/qarn_<version>_amd64.deb       Wrapdesk, the native Hostling and the
#                                       four bridge bundles in /opt/QARN, the
#                                       wrapdesk command, menu entry, icon,
#                                       AppStream metadata and manual page
#   dist/qarn-i386_<version>_i386.deb   the 32-bit Hostling and scanner worker
#                                       in /opt/QARN/bin-i386
#
# It builds first with scripts/build.sh (both builds), unless --no-build is
# given; the build folders are build/ and build-i386/ beside this folder, or
# those named by QARN_BUILD_DIR and QARN_I386_BUILD_DIR. The version is the
# project's (CMakeLists.txt) unless QARN_PACKAGE_VERSION names another.
# Dependencies are computed from the programs with dpkg-shlibdeps. Then the
# packages are checked with lintian (no error allowed), desktop-file-validate
# and appstreamcli, unless --no-checks is given.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
packaging="$root/packaging"
build_first=1
checks=1
output="$root/dist"

while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build_first=0 ;;
    --no-checks) checks=0 ;;
    --output) output=$(realpath -m "$2"); shift ;;
    *) echo "package: unknown argument: $1" >&2
       echo "usage: scripts/package.sh [--no-build] [--no-checks] [--output FOLDER]" >&2
       exit 2 ;;
  esac
  shift
done

needed_tools=(dpkg-deb dpkg-shlibdeps rsvg-convert strip gzip)
[ "$checks" = 1 ] && needed_tools+=(lintian desktop-file-validate appstreamcli)
for tool in "${needed_tools[@]}"; do
  if ! command -v "$tool" > /dev/null; then
    echo "package: $tool is missing; install the project's packages with: bash scripts/setup.sh" >&2
    exit 1
  fi
done

version=${QARN_PACKAGE_VERSION:-$(sed -n 's/^project (QARN VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")}
if ! [[ "$version" =~ ^[0-9][A-Za-z0-9.+~]*$ ]]; then
  echo "package: not a package version: '$version'" >&2
  exit 1
fi

if [ "$build_first" = 1 ]; then
  bash "$root/scripts/build.sh"
fi

build=$(realpath -m "${QARN_BUILD_DIR:-$root/build}")
build_i386=$(realpath -m "${QARN_I386_BUILD_DIR:-$root/build-i386}")

# The date of the sources (the last commit), so that two runs over the same
# sources give the same packages.
if commit_time=$(git -C "$root" log -1 --format=%ct 2> /dev/null) && [ -n "$commit_time" ]; then
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$commit_time}
else
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}
fi
release_day=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
release_time=$(date -u -R -d "@$SOURCE_DATE_EPOCH")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
main_tree="$work/qarn"
i386_tree="$work/qarn-i386"

# /opt/QARN is laid out by the install script, so that an installation from
# packages and one from source are the same; the 32-bit programs then move
# to their own package.
if ! QARN_BUILD_DIR="$build" QARN_I386_BUILD_DIR="$build_i386" \
     bash "$root/scripts/install.sh" "$main_tree/opt/QARN" > "$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  exit 1
fi
if [ ! -x "$build_i386/bin/Wrapdesk" ]; then
  echo "package: not built yet: $build_i386/bin/Wrapdesk (build with: bash scripts/build.sh)" >&2
  exit 1
fi
mkdir -p "$i386_tree/opt/QARN/bin-i386"
mv "$main_tree/opt/QARN/bin-i386/Hostling" "$i386_tree/opt/QARN/bin-i386/Hostling"
rmdir "$main_tree/opt/QARN/bin-i386"
install -m 755 "$build_i386/bin/Wrapdesk" "$i386_tree/opt/QARN/bin-i386/Wrapdesk"

# Symbols are left out as Debian's own packages leave them out; the bundles
# keep the dynamic symbols a workstation loads them by.
find "$main_tree/opt" "$i386_tree/opt" -type f \( -name '*.so' -o -perm -u+x \) -print0 |
  xargs -0 strip --remove-section=.comment --remove-section=.note --strip-unneeded

# The menu entry, icon, AppStream metadata and manual page.
share="$main_tree/usr/share"
mkdir -p "$main_tree/usr/bin" "$share/applications" "$share/metainfo" \
         "$share/icons/hicolor/scalable/apps" "$share/man/man1"
# A script, not a link: Wrapdesk finds its 32-bit worker beside the path it
# was started by, so it must be started by its own path.
install -m 755 "$packaging/wrapdesk" "$main_tree/usr/bin/wrapdesk"
install -m 644 "$packaging/com.qarn.Wrapdesk.desktop" "$share/applications/"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$release_day/" "$packaging/com.qarn.Wrapdesk.metainfo.xml" \
    > "$share/metainfo/com.qarn.Wrapdesk.metainfo.xml"
install -m 644 "$packaging/com.qarn.Wrapdesk.svg" "$share/icons/hicolor/scalable/apps/"
for size in 48 64 128 256; do
  mkdir -p "$share/icons/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" "$packaging/com.qarn.Wrapdesk.svg" \
      -o "$share/icons/hicolor/${size}x${size}/apps/com.qarn.Wrapdesk.png"
done
gzip -9n < "$packaging/wrapdesk.1" > "$share/man/man1/wrapdesk.1.gz"

# The documents every package carries, and lintian's notes.
for package in qarn qarn-i386; do
  tree="$work/$package"
  mkdir -p "$tree/usr/share/doc/$package" "$tree/usr/share/lintian/overrides"
  install -m 644 "$packaging/copyright" "$tree/usr/share/doc/$package/copyright"
  sed -e "s/@VERSION@/$version/" -e "s/@DATE_RFC2822@/$release_time/" "$packaging/changelog" |
    gzip -9n > "$tree/usr/share/doc/$package/changelog.gz"
  install -m 644 "$packaging/$package.lintian-overrides" "$tree/usr/share/lintian/overrides/$package"
done

# Dependencies from the libraries the programs and bundles link, each
# package's for its own architecture.
mkdir -p "$work/debian"
printf 'Source: qarn\n\nPackage: qarn\nArchitecture: amd64\n\nPackage: qarn-i386\nArchitecture: i386\n' \
    > "$work/debian/control"
library_dependencies() {   # library_dependencies <architecture> <tree>
  local files
  mapfile -t files < <(find "$2/opt" -type f \( -name '*.so' -o -perm -u+x \) | sort)
  (cd "$work" && DEB_HOST_ARCH=$1 dpkg-shlibdeps -O "${files[@]}" 2> "$work/shlibdeps-$1.log") |
    sed -n 's/^shlibs:Depends=//p'
}
# JUCE opens the X11 extension libraries while it runs and reads its fonts
# from the folders fontconfig's configuration names, which dpkg-shlibdeps
# cannot see.
opened_at_run_time="libx11-6, libxext6, libxcursor1, libxinerama1, libxrender1, libxrandr2, fontconfig-config"
merge_dependencies() {   # merge_dependencies <list> <list>: one entry per package, the first kept
  printf '%s, %s\n' "$1" "$2" | tr ',' '\n' | sed 's/^ *//' | awk 'NF && !seen[$1]++' | paste -sd, | sed 's/,/, /g'
}
main_depends=$(library_dependencies amd64 "$main_tree")
i386_depends=$(library_dependencies i386 "$i386_tree")
for depends in "$main_depends" "$i386_depends"; do
  if [ -z "$depends" ]; then
    echo "package: dpkg-shlibdeps found no dependencies:" >&2
    cat "$work"/shlibdeps-*.log >&2
    exit 1
  fi
done

main_depends=$(merge_dependencies "$main_depends" "$opened_at_run_time")
i386_depends=$(merge_dependencies "$i386_depends" "$opened_at_run_time")

write_control() {   # write_control <template> <tree> <depends>
  mkdir -p "$2/DEBIAN"
  sed -e "s/@VERSION@/$version/" -e "s/@DEPENDS@/$3/" \
      -e "s/@INSTALLED_SIZE@/$(du -sk --exclude=DEBIAN "$2" | cut -f1)/" "$1" > "$2/DEBIAN/control"
}
write_md5sums() {   # write_md5sums <tree>
  (cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
      > "$1/DEBIAN/md5sums"
}
write_control "$packaging/qarn.control" "$main_tree" "$main_depends"
write_control "$packaging/qarn-i386.control" "$i386_tree" "$i386_depends"
write_md5sums "$main_tree"
write_md5sums "$i386_tree"
install -m 755 "$packaging/postrm" "$main_tree/DEBIAN/postrm"
install -m 755 "$packaging/postrm" "$i386_tree/DEBIAN/postrm"

# Ownership and modes as a package has them, whatever the umask was.
chmod -R u+rwX,go+rX,go-w "$main_tree" "$i386_tree"

mkdir -p "$output"
main_deb="$output/qarn_${version}_amd64.deb"
i386_deb="$output/qarn-i386_${version}_i386.deb"
dpkg-deb --root-owner-group -Zxz --build "$main_tree" "$main_deb" > /dev/null
dpkg-deb --root-owner-group -Zxz --build "$i386_tree" "$i386_deb" > /dev/null

if [ "$checks" = 1 ]; then
  desktop-file-validate "$share/applications/com.qarn.Wrapdesk.desktop"
  appstreamcli validate --no-net "$share/metainfo/com.qarn.Wrapdesk.metainfo.xml"
  lintian --fail-on error --info "$main_deb" "$i386_deb"
fi

echo "package: built"
echo "  $main_deb"
echo "  $i386_deb"
