#!/usr/bin/env bash
# Installs what building and testing need on Debian 12: the MinGW-w64 i686
# cross compiler, wine (32-bit), cmake, GoogleTest, clang's sanitizer and
# fuzzer runtimes, ffmpeg (the independent reader the tests compare against),
# the peer libraries the benchmarks measure against, and the codec libraries
# (nasm, meson and dpkg-dev for building them from Debian's sources, for the 32-bit
# build and natively; Debian's -dev packages for a native tree configured by
# hand without those), and GStreamer's gst-launch with its
# AVI demuxer (a third reader of the AVI files the samples write), mediainfo
# and mpv (readers of the finished and killed MP4 files; mpv adds 15 packages,
# about 10 MB installed, beside the rest of this list; gpac's MP4Box has no
# Debian 12 package, so it is not asked for). Skips apt when
# everything is already there.
set -euo pipefail
need=()
command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686-posix)
command -v wine >/dev/null || need+=(wine wine32:i386)
dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v clang++ >/dev/null || need+=(clang)
command -v ffprobe >/dev/null || need+=(ffmpeg)
command -v pkg-config >/dev/null || need+=(pkg-config)
for p in libgtest-dev googletest libclang-rt-14-dev libsamplerate0-dev libspeexdsp-dev \
         libswscale-dev libswresample-dev libavutil-dev libavcodec-dev libavformat-dev \
         libx264-dev libmp3lame-dev libopus-dev libvpx-dev libvorbis-dev libogg-dev \
         nasm dpkg-dev meson ninja-build python3 gstreamer1.0-tools gstreamer1.0-plugins-good mediainfo mpv; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -eq 0 ]; then exit 0; fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${need[*]}"
$SUDO dpkg --add-architecture i386
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
