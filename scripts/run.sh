#!/usr/bin/env bash
# Set-up and start on a fresh Debian machine: installs the dependencies,
# builds, and runs the program with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
exec "${BUILD_DIR:-$root/build}/src/tamble-wick" "$@"
