#!/usr/bin/env bash
# Builds everything: the native programs, tests, tools and benchmarks in
# build/, and the 32-bit (i386) programs in build-i386/.
#   scripts/build.sh           both builds
#   scripts/build.sh native    only the native build
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="${QARN_BUILD_JOBS:-$(nproc)}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release > build-configure.log 2>&1 \
    || { cat build-configure.log; exit 1; }
ninja -C build -j "$JOBS"

if [ "${1:-all}" != "native" ]; then
    cmake -S . -B build-i386 -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake \
          -DQARN_BUILD_TESTS=OFF -DQARN_BUILD_BENCHMARKS=OFF > build-i386-configure.log 2>&1 \
        || { cat build-i386-configure.log; exit 1; }
    ninja -C build-i386 -j "$JOBS"
fi

rm -f build-configure.log build-i386-configure.log
