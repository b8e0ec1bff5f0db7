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

# The source packages, pinned: our patches are made for these.
sources=(rtaudio=5.2.0~ds1-2 glfw3=3.3.8-1 imgui=1.86+ds-1)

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

# --- Fetch: a private apt state with the machine's sources as deb-src.
dl=$cache/download
mkdir -p "$dl"
dsc_of() {  # package=version -> the .dsc file name
  local name=${1%%=*} version=${1#*=}
  echo "${name}_${version#*:}.dsc"
}
need_fetch=()
for s in "${sources[@]}"; do [ -f "$dl/$(dsc_of "$s")" ] || need_fetch+=("$s"); done
if ((${#need_fetch[@]})); then
  apt_dir=$cache/apt
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial"
  rm -f "$apt_dir/sources.list.d/"*
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && sed 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] && sed -n 's/^deb /deb-src /p' "$f" >"$apt_dir/sources.list.d/$(basename "$f" .list)-src.list"
  done
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
            -o "Dir::State::Lists=$apt_dir/lists" -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" update -qq
  (cd "$dl" && apt-get "${apt_opts[@]}" source --download-only -qq "${need_fetch[@]}")
fi

# Every file a .dsc lists must match its SHA-256 there.
for s in "${sources[@]}"; do
  dsc=$dl/$(dsc_of "$s")
  sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc" | while read -r sum _ file; do
    echo "$sum  $dl/$file"
  done | sha256sum --quiet -c - || { echo "checksum mismatch in the files of $dsc" >&2; exit 1; }
done

# --- Build the libraries into $cache/prefix, again only when an input changed.
prefix=$cache/prefix
stamp_text="${sources[*]} $(sha256sum "$root"/cmake/patches/* "$0" | cut -c1-64 | tr '\n' ' ')"
if [ "$(cat "$prefix/.stamp" 2>/dev/null)" != "$stamp_text" ]; then
  work=$cache/work
  rm -rf "$work" "$prefix"
  mkdir -p "$work" "$prefix/include/rtaudio" "$prefix/include/imgui" "$prefix/lib/pkgconfig"
  for f in "$dl"/rtaudio_*.orig.tar.* "$dl"/glfw3_*.orig.tar.* "$dl"/imgui_*.orig.tar.*; do tar -C "$work" -xf "$f"; done
  rt=$(echo "$work"/rtaudio-*) gl=$(echo "$work"/glfw-*) im=$(echo "$work"/imgui-*)
  for p in "$root"/cmake/patches/rtaudio-5.2-*.patch; do patch -s -d "$rt" -p1 <"$p"; done

  cxx="x86_64-w64-mingw32-g++-posix -std=c++20 -O2"
  ar=x86_64-w64-mingw32-ar
  mkdir -p "$work/obj/rtaudio" "$work/obj/imgui" "$work/obj/stb"
  # RtAudio: the WASAPI back-end only.
  $cxx -D__WINDOWS_WASAPI__ -c "$rt/RtAudio.cpp" -o "$work/obj/rtaudio/RtAudio.o" &
  # stb_image's code from Debian's header.
  printf '#define STB_IMAGE_IMPLEMENTATION\n#include <stb_image.h>\n' >"$work/stb_image.c"
  x86_64-w64-mingw32-gcc-posix -O2 -idirafter/usr/include/stb -c "$work/stb_image.c" -o "$work/obj/stb/stb_image.o" &
  # GLFW with its own CMake project.
  cmake -S "$gl" -B "$work/glfw-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF \
    -DGLFW_BUILD_DOCS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/glfw.log"
  cmake --build "$work/glfw-build" -j "$jobs" >>"$work/glfw.log"
  cmake --install "$work/glfw-build" >>"$work/glfw.log"
  # Dear ImGui with the GLFW and OpenGL 3 back-ends and the std::string helpers.
  for f in imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp \
           backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp misc/cpp/imgui_stdlib.cpp; do
    $cxx -w -I"$im" -I"$prefix/include" -c "$im/$f" -o "$work/obj/imgui/$(basename "$f" .cpp).o" &
  done
  wait
  $ar rcs "$prefix/lib/librtaudio.a" "$work"/obj/rtaudio/*.o
  $ar rcs "$prefix/lib/libimgui.a" "$work"/obj/imgui/*.o
  $ar rcs "$prefix/lib/libstb.a" "$work"/obj/stb/*.o
  cp "$rt/RtAudio.h" "$prefix/include/rtaudio/"
  # The headers laid out as Debian's package lays them out.
  mkdir -p "$prefix/include/imgui/backends"
  cp "$im"/imgui.h "$im"/imgui_internal.h "$im"/imconfig.h "$im"/imstb_*.h "$im"/misc/cpp/imgui_stdlib.h \
     "$prefix/include/imgui/"
  cp "$im"/backends/imgui_impl_glfw.h "$im"/backends/imgui_impl_opengl3.h "$im"/backends/imgui_impl_opengl3_loader.h \
     "$prefix/include/imgui/backends/"
  # Our own pkg-config files, named as Debian's, so the build finds the
  # libraries the same way on both systems.
  pc() {
    printf 'prefix=%s\nName: %s\nDescription: %s\nVersion: %s\nCflags: %s\nLibs: %s\n' \
      "$prefix" "$1" "$1 for Windows" "$2" "$3" "$4" >"$prefix/lib/pkgconfig/$1.pc"
  }
  pc rtaudio 5.2.0 "-I\${prefix}/include/rtaudio -D__WINDOWS_WASAPI__" \
    "-L\${prefix}/lib -lrtaudio -lole32 -lwinmm -lksuser -luuid"
  pc imgui 1.86 "-I\${prefix}/include/imgui" "-L\${prefix}/lib -limgui"
  pc stb 0.0 "-idirafter/usr/include/stb" "-L\${prefix}/lib -lstb"
  echo "$stamp_text" >"$prefix/.stamp"
fi

# --- Our own build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DTAMBLEWICK_WIN_DEPS="$prefix" -DTAMBLEWICK_WERROR=ON -DTAMBLEWICK_BENCH=OFF "$@" >/dev/null
cmake --build "$build" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
