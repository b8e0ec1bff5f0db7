#!/usr/bin/env bash
# Installs what building, running and testing Tamblewick needs, from Debian's
# packages only. Safe to run again; quiet when everything is there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  python3  # draws the window icon
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  # RtAudio and Dear ImGui from Debian's source packages (scripts/build-libs.sh):
  # the tools to unpack and patch them, the sound servers' client headers
  patch xz-utils libpulse-dev libasound2-dev
  # windows: GLFW + OpenGL (Mesa), the icon decoder, the fonts
  libglfw3-dev libstb-dev libgl-dev libgl1-mesa-dri libx11-dev libxext-dev libxrandr-dev
  fonts-dejavu-core libfontconfig-dev
  # the system fonts the window tests draw names with: CJK and Hangul, and
  # monochrome symbols and emoji
  fonts-wqy-microhei fonts-symbola
  # fuzzing (libFuzzer comes with clang's runtime)
  clang libclang-rt-14-dev
  # test tools
  python3-numpy sox iproute2 pulseaudio pulseaudio-utils
  # a display for the window tests: virtual X server, input, its resources (xrdb),
  # screenshots, a compositor
  xvfb xdotool x11-utils x11-xserver-utils imagemagick xcompmgr
  # multicast DNS clients for the advertising tests
  python3-zeroconf python3-dnspython avahi-daemon avahi-utils bind9-dnsutils dbus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
