#!/usr/bin/env bash
# Set-up and start on a fresh Debian machine: installs the dependencies,
# builds the program (not the tests) and runs it with the given arguments.
# Where there is no display to open the window on, it runs headless.
# Set-up and build report on standard error, so standard output carries the
# program's own lines only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
BUILD_TARGET=tamble-wick "$root/scripts/build.sh" >&2
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  case " $* " in
    *" --headless "* | *" --process "* | *" --help "* | *" -h "*) ;;
    *) echo "no display: running headless" >&2; args=(--headless "$@") ;;
  esac
fi
exec "${BUILD_DIR:-$root/build}/src/tamble-wick" "${args[@]}"
