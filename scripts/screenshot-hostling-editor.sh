#!/usr/bin/env bash
# Saves PNG pictures of Hostling's own editor window: one with the test
# effect's editor and one with the generic editor (the test instrument has
# no editor of its own).
#
#   scripts/screenshot-hostling-editor.sh [picture folder] [build folder]
#
# Runs the real Hostling under an X server of its own (Xvfb) with a HOME of
# its own, driven as a bridge plug-in drives it, through the editor tests'
# picture cases. Writes hostling-editor-effect.png and
# hostling-editor-generic.png. Needs xvfb, x11-apps and netpbm
# (scripts/setup.sh installs them) and a build with tests (scripts/build.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
folder=$(realpath -m "${1:-$root}")
build=$(realpath -m "${2:-$root/build}")
tests="$build/bin/EditorTests"

if [ ! -x "$tests" ]; then
  echo "screenshot: $tests not found; build first (scripts/build.sh)" >&2
  exit 1
fi

mkdir -p "$folder"
QARN_EDITOR_SCREENSHOTS="$folder" "$tests" --gtest_filter='Pictures/EditorScreenshot.*' >/dev/null \
  || { echo "screenshot: the pictures could not be made" >&2; exit 1; }

echo "$folder/hostling-editor-effect.png"
echo "$folder/hostling-editor-generic.png"
