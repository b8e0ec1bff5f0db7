# Sourced, not run: what the Linux and the Windows builds share in making
# the third-party libraries from Debian's own source packages. The sources
# are fetched with apt through a deb-src copy of this machine's apt sources,
# checked against their .dsc checksums and kept in a cache outside the tree;
# only our own patches live in this repository (cmake/patches).

# The source packages, pinned: our patches are made for these.
third_party_sources=(rtaudio=5.2.0~ds1-2 glfw3=3.3.8-1 imgui=1.86+ds-1)

# Dear ImGui's compile-time settings, for the library and every user of
# imgui.h alike: 32-bit characters, so text typed beyond the Basic
# Multilingual Plane (emoji) reaches the program whole.
imgui_defines=(-DIMGUI_USE_WCHAR32)
# Its files we build: the core, the GLFW and OpenGL 3 back-ends and the
# std::string helpers.
imgui_files=(imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp
             backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp misc/cpp/imgui_stdlib.cpp)

# third_party_dsc package=version -> the .dsc file name
third_party_dsc() {
  local name=${1%%=*} version=${1#*=}
  echo "${name}_${version#*:}.dsc"
}

# third_party_fetch CACHE PACKAGE=VERSION...: downloads what is missing into
# CACHE/download (a private apt state in CACHE/apt, the machine's sources as
# deb-src), then checks every file each .dsc lists against its SHA-256.
third_party_fetch() {
  local cache=$1 dl=$1/download s dsc need=()
  shift
  mkdir -p "$dl"
  for s in "$@"; do [ -f "$dl/$(third_party_dsc "$s")" ] || need+=("$s"); done
  if ((${#need[@]})); then
    local apt_dir=$cache/apt f
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial"
    rm -f "$apt_dir/sources.list.d/"*
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] && sed 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -e "$f" ] && sed -n 's/^deb /deb-src /p' "$f" >"$apt_dir/sources.list.d/$(basename "$f" .list)-src.list"
    done
    local apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
                    -o "Dir::State::Lists=$apt_dir/lists" -o APT::Sandbox::User=root)
    apt-get "${apt_opts[@]}" update -qq || return 1
    (cd "$dl" && apt-get "${apt_opts[@]}" source --download-only -qq "${need[@]}") || return 1
  fi
  for s in "$@"; do
    dsc=$dl/$(third_party_dsc "$s")
    sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc" | while read -r sum _ file; do
      echo "$sum  $dl/$file"
    done | sha256sum --quiet -c - || { echo "checksum mismatch in the files of $dsc" >&2; return 1; }
  done
}

# third_party_unpack DOWNLOAD WORK NAME...: unpacks the upstream tarballs of
# the named source packages into WORK and applies our RtAudio patches.
third_party_unpack() {
  local dl=$1 work=$2 name f p root
  shift 2
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  for name in "$@"; do
    for f in "$dl/${name}"_*.orig.tar.*; do tar -C "$work" -xf "$f" || return 1; done
  done
  if [ -d "$(echo "$work"/rtaudio-*)" ]; then
    for p in "$root"/cmake/patches/rtaudio-5.2-*.patch; do
      patch -s -d "$(echo "$work"/rtaudio-*)" -p1 <"$p" || { echo "patch failed: $p" >&2; return 1; }
    done
  fi
}

# third_party_stamp NAME...: what the built libraries depend on, beyond the
# given words: the pinned sources, our patches and the build scripts.
third_party_stamp() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  echo "$* ${third_party_sources[*]} $(sha256sum "$root"/cmake/patches/* "${BASH_SOURCE[0]}" "$0" \
    | cut -c1-64 | tr '\n' ' ')"
}

# third_party_wait PID...: waits for each background job and fails when any
# of them failed (a bare `wait` returns 0 whatever the jobs did).
third_party_wait() {
  local pid status=0
  for pid in "$@"; do wait "$pid" || status=1; done
  return "$status"
}

# third_party_headers PREFIX RTAUDIO_DIR IMGUI_DIR: the headers laid out as
# Debian's packages lay them out.
third_party_headers() {
  local prefix=$1 rt=$2 im=$3
  mkdir -p "$prefix/include/rtaudio" "$prefix/include/imgui/backends"
  cp "$rt/RtAudio.h" "$prefix/include/rtaudio/"
  cp "$im"/imgui.h "$im"/imgui_internal.h "$im"/imconfig.h "$im"/imstb_*.h "$im"/misc/cpp/imgui_stdlib.h \
     "$prefix/include/imgui/"
  cp "$im"/backends/imgui_impl_glfw.h "$im"/backends/imgui_impl_opengl3.h "$im"/backends/imgui_impl_opengl3_loader.h \
     "$prefix/include/imgui/backends/"
}

# pc NAME VERSION CFLAGS LIBS [REQUIRES]: our own pkg-config file, named as
# Debian's, in $prefix/lib/pkgconfig, so the build finds the libraries the
# same way on both systems.
pc() {
  mkdir -p "$prefix/lib/pkgconfig"
  printf 'prefix=%s\nName: %s\nDescription: %s\nVersion: %s\nCflags: %s\nLibs: %s\n' \
    "$prefix" "$1" "$1 built from Debian's source package" "$2" "$3" "$4" >"$prefix/lib/pkgconfig/$1.pc"
  [ -z "${5:-}" ] || printf 'Requires: %s\n' "$5" >>"$prefix/lib/pkgconfig/$1.pc"
}
