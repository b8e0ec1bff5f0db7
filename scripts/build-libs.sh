#!/usr/bin/env bash
# Builds the Linux program's third-party libraries from Debian's own source
# packages, as the Windows build does: RtAudio with the PulseAudio and ALSA
# back-ends and Dear ImGui (32-bit characters) with its GLFW and OpenGL 3
# back-ends and the std::string helpers, with our patches. CMake runs it
# when configuring; it prints the prefix that holds the libraries, their
# headers and pkg-config files, and builds again only when an input changed.
#
# The cache lives outside the tree: $TAMBLEWICK_CACHE, else
# $XDG_CACHE_HOME/tamblewick, else ~/.cache/tamblewick. The libraries are
# built without sanitizers, the same for every build of ours, as Debian's
# own were; progress goes to standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TAMBLEWICK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tamblewick}
source "$root/scripts/third-party.sh"

mkdir -p "$cache"
# Builds of several folders may configure at once: one of them builds.
exec 9>"$cache/.lock"
flock 9

sources=()
for s in "${third_party_sources[@]}"; do
  case $s in rtaudio=* | imgui=*) sources+=("$s") ;; esac
done
third_party_fetch "$cache" "${sources[@]}" >&2

prefix=$cache/prefix
cxx=(c++ -std=c++20 -O2 -g -fPIC)
stamp_text=$(third_party_stamp "$("${cxx[0]}" --version | head -n 1)")
if [ "$(cat "$prefix/.stamp" 2>/dev/null)" != "$stamp_text" ]; then
  echo "building RtAudio and Dear ImGui from Debian's source packages in $cache" >&2
  work=$cache/work
  rm -rf "$work" "$prefix"
  mkdir -p "$work/obj/rtaudio" "$work/obj/imgui" "$prefix/lib"
  third_party_unpack "$cache/download" "$work" rtaudio imgui
  rt=$(echo "$work"/rtaudio-*) im=$(echo "$work"/imgui-*)

  pids=()
  rtaudio_defines=(-D__LINUX_ALSA__ -D__LINUX_PULSE__)
  "${cxx[@]}" -w -pthread "${rtaudio_defines[@]}" -c "$rt/RtAudio.cpp" -o "$work/obj/rtaudio/RtAudio.o" &
  pids+=($!)
  # The back-ends' includes of GLFW and OpenGL resolve to Debian's headers.
  for f in "${imgui_files[@]}"; do
    "${cxx[@]}" -w "${imgui_defines[@]}" -I"$im" -c "$im/$f" -o "$work/obj/imgui/$(basename "$f" .cpp).o" &
    pids+=($!)
  done
  third_party_wait "${pids[@]}" || { rm -rf "$prefix"; echo "building the libraries failed" >&2; exit 1; }
  ar rcs "$prefix/lib/librtaudio.a" "$work"/obj/rtaudio/*.o
  ar rcs "$prefix/lib/libimgui.a" "$work"/obj/imgui/*.o
  third_party_headers "$prefix" "$rt" "$im"
  pc rtaudio 5.2.0 "-pthread -I\${prefix}/include/rtaudio ${rtaudio_defines[*]}" \
    "-L\${prefix}/lib -lrtaudio -lpthread" "libpulse-simple libpulse alsa"
  pc imgui 1.86 "-I\${prefix}/include/imgui ${imgui_defines[*]}" "-L\${prefix}/lib -limgui" glfw3
  echo "$stamp_text" >"$prefix/.stamp"
  rm -rf "$work"
fi
echo "$prefix"
