#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR), passing extra CMake
# arguments through. $BUILD_TARGET, when set, names the one target to build
# (with what it needs) instead of everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DTAMBLEWICK_WERROR=ON "$@" >/dev/null
cmake --build "$build" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
