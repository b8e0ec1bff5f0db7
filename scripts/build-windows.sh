#!/usr/bin/env bash
# Cross-builds the Windows program and its unit tests into build-windows/ (or
# $BUILD_DIR) with Debian's mingw-w64, passing extra CMake arguments through.
#
# The third-party libraries (RtAudio with WASAPI, GLFW, Dear ImGui with its
# GLFW and OpenGL 3 back-ends, stb_image) are built from Debian's own source
# packages, fetched with apt through a deb-src copy of this machine's apt
# sources, checked against their .dsc checksums and kept in a cache outside
# the tree ($TAMBLEWICK_WIN_CACHE, else $XDG_CACHE_HOME/tamblewick-win, else
# ~/.cache/tamblewick-win). Only our own patches live in this repository.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-windows}
cache=${TAMBLEWICK_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tamblewick-win}
jobs=$(nproc)

source "$root/scripts/third-party.sh"

packages=(
  cmake ninja-build pkg-config python3 patch xz-utils fonts-dejavu-core
  g++-mingw-w64-x86-64-posix
  nlohmann-json3-dev libstb-dev googletest  # headers and the GoogleTest sources
  wine wine64                               # runs the tests and the program
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Fetch and check the sources.
third_party_fetch "$cache" "${third_party_sources[@]}"

# --- Build the libraries into $cache/prefix, again only when an input changed.
prefix=$cache/prefix
stamp_text=$(third_party_stamp)
if [ "$(cat "$prefix/.stamp" 2>/dev/null)" != "$stamp_text" ]; then
  work=$cache/work
  rm -rf "$work" "$prefix"
  mkdir -p "$work" "$prefix/lib"
  third_party_unpack "$cache/download" "$work" rtaudio glfw3 imgui
  rt=$(echo "$work"/rtaudio-*) gl=$(echo "$work"/glfw-*) im=$(echo "$work"/imgui-*)

  cxx="x86_64-w64-mingw32-g++-posix -std=c++20 -O2"
  ar=x86_64-w64-mingw32-ar
  mkdir -p "$work/obj/rtaudio" "$work/obj/imgui" "$work/obj/stb"
  # RtAudio: the WASAPI back-end only.
  jobs_running=()
  $cxx -D__WINDOWS_WASAPI__ -c "$rt/RtAudio.cpp" -o "$work/obj/rtaudio/RtAudio.o" &
  jobs_running+=($!)
  # stb_image's code from Debian's header.
  printf '#define STB_IMAGE_IMPLEMENTATION\n#include <stb_image.h>\n' >"$work/stb_image.c"
  x86_64-w64-mingw32-gcc-posix -O2 -idirafter/usr/include/stb -c "$work/stb_image.c" -o "$work/obj/stb/stb_image.o" &
  jobs_running+=($!)
  # GLFW with its own CMake project.
  cmake -S "$gl" -B "$work/glfw-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF \
    -DGLFW_BUILD_DOCS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/glfw.log"
  cmake --build "$work/glfw-build" -j "$jobs" >>"$work/glfw.log"
  cmake --install "$work/glfw-build" >>"$work/glfw.log"
  # Dear ImGui with the GLFW and OpenGL 3 back-ends and the std::string helpers.
  for f in "${imgui_files[@]}"; do
    $cxx -w "${imgui_defines[@]}" -I"$im" -I"$prefix/include" -c "$im/$f" -o "$work/obj/imgui/$(basename "$f" .cpp).o" &
    jobs_running+=($!)
  done
  # A failed object must fail the build: no stamp, and no cache kept.
  third_party_wait "${jobs_running[@]}" || { rm -rf "$prefix"; echo "building the libraries failed" >&2; exit 1; }
  $ar rcs "$prefix/lib/librtaudio.a" "$work"/obj/rtaudio/*.o
  $ar rcs "$prefix/lib/libimgui.a" "$work"/obj/imgui/*.o
  $ar rcs "$prefix/lib/libstb.a" "$work"/obj/stb/*.o
  third_party_headers "$prefix" "$rt" "$im"
  pc rtaudio 5.2.0 "-I\${prefix}/include/rtaudio -D__WINDOWS_WASAPI__" \
    "-L\${prefix}/lib -lrtaudio -lole32 -lwinmm -lksuser -luuid"
  pc imgui 1.86 "-I\${prefix}/include/imgui ${imgui_defines[*]}" "-L\${prefix}/lib -limgui"
  pc stb 0.0 "-idirafter/usr/include/stb" "-L\${prefix}/lib -lstb"
  echo "$stamp_text" >"$prefix/.stamp"
fi

# --- Our own build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DTAMBLEWICK_WIN_DEPS="$prefix" -DTAMBLEWICK_WERROR=ON -DTAMBLEWICK_BENCH=OFF "$@" >/dev/null
cmake --build "$build" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
