#!/usr/bin/env bash
# Builds the codec libraries as static libraries from Debian bookworm's own
# source packages, for one target, and prints the install folder (pass it to
# CMake as VEXA_CODECS_PREFIX):
#   win32  i686 MinGW-w64, for the 32-bit Windows build (dist/win32)
#   linux  native x86-64, position-independent, for the native trees
#          (dist/linux), so that no shipped module loads a shared codec
#          library of the system's
#
#   libogg, libvorbis, opus, lame, x264, libvpx (for win32 on its own Win32
#   threads), dav1d (qzenc's AV1 reader, through FFmpeg), musl's math
#   functions for the win32 codec libraries
#   (libvexa_codecmath), then one FFmpeg 5.1 (LGPL: no --enable-gpl, x264 is
#   not linked into it) with exactly the components the plug-ins and qzenc's
#   reader use; the same configuration for both targets.
#   libaom, the AV1 encoder (for win32 on its own Win32 threads), joins them
#   and FFmpeg's libaom-av1 wrapper.
#
# The result is cached outside the clone in
#   ${XDG_CACHE_HOME:-$HOME/.cache}/vexa-codecs/KEY
# where KEY hashes the target, the source versions, the toolchain's
# versions, the flags and this script. A second run with the same key prints
# the folder and builds nothing. A build goes into KEY.tmp, reached through
# KEY (a symbolic link while building, so that the .pc files and the
# libraries' configure runs see the final paths), and KEY becomes the real
# folder only when everything is installed. The downloaded source packages
# stay in vexa-codecs/sources (superseded versions leave the archive).
#
# Sources are fetched with a private sources list and apt state folder: the
# machine's apt configuration and package lists are not touched.
#
# Options: -t TARGET (win32 or linux; default win32),
#          -j N (parallel jobs per library; default: the number of CPUs),
#          -q (only the prefix on standard output; the build log goes to
#          KEY.work/build.log either way).
set -euo pipefail

JOBS="$(nproc)"
QUIET=0
TARGET=win32
while getopts "j:qt:" opt; do
  case "$opt" in
    j) JOBS="$OPTARG" ;;
    q) QUIET=1 ;;
    t) TARGET="$OPTARG" ;;
    *) echo "usage: $0 [-t win32|linux] [-j N] [-q]" >&2; exit 2 ;;
  esac
done

# ---- what is built ---------------------------------------------------------
# Source package name, bookworm version (as apt-get source takes it).
PACKAGES=(
  "libogg=1.3.5-3"
  "libvorbis=1.3.7-1"
  "opus=1.3.1-3"
  "lame=3.100-6"
  "x264=2:0.164.3095+gitbaee400-3"
  "libvpx=1.12.0-1+deb12u5"
  "aom=3.6.0-1+deb12u3"
  "ffmpeg=7:5.1.9-0+deb12u1"
  "musl=1.2.3-1"
)
case "$TARGET" in
  win32)
    HOST=i686-w64-mingw32
    CC="$HOST-gcc-posix"
    CXX="$HOST-g++-posix"
    TOOL_PREFIX="$HOST-"
    # As for the project's own code: SSE2 doubles, the stack realigned where
    # SSE needs it (a host may call with 4-byte alignment).
    ARCH_FLAGS="-msse2 -mfpmath=sse -mstackrealign"
    ;;
  linux)
    HOST=x86_64-linux-gnu
    CC=gcc
    CXX=g++
    TOOL_PREFIX=""
    [ "$(uname -m)" = x86_64 ] || { echo "build-codecs: the linux target is built on x86-64 only" >&2; exit 1; }
    # Position-independent: the archives link into shared modules (the
    # library's plug-ins) as well as into programs.
    ARCH_FLAGS="-fPIC"
    ;;
  *) echo "build-codecs: unknown target $TARGET (win32 or linux)" >&2; exit 2 ;;
esac
OPT_FLAGS="-O2"
# The parts below marked "32-bit build" (libvpx's threading, LAME's SSE
# paths, libvorbis's fast math, the codec math library) are for a Windows
# target only.
win32_target() { case "$HOST" in *-mingw32) return 0 ;; esac; return 1; }
# libvpx's own Win32 threading layer at Windows 7's API level (see
# vpx_use_win32_threads), and the flags of the codec math library (see
# build_musl).
VPX_WIN32_CFLAGS="-D_WIN32_WINNT=0x0601"
CODECMATH_FLAGS="-O2 $ARCH_FLAGS -std=c99 -ffreestanding -fexcess-precision=standard -frounding-math -ffp-contract=off"
# 32-bit build: FFmpeg and the encoder libraries it alone calls (LAME, opus,
# libvorbis) take a 16-byte aligned stack on entry as given. MinGW's GCC
# otherwise assumes 4 bytes and realigns in every function with aligned data
# on its stack, which then keeps %ebp as a frame pointer: one of seven
# registers (FFmpeg's AAC quantiser search and LAME ran 3-4 % slower under
# wine, 8 % for the AAC search in a 32-bit Linux build). Every code path into
# them keeps that alignment: FFmpeg realigns in its own threads' entries
# (and in avcodec_open2, avcodec_send_frame ...), kxav in every callback it
# gives the manager (KXAV_ENTRY), and a program's main is realigned by the
# compiler. libvpx and x264 start threads of their own and keep realigning.
ALIGNED_ENTRY_CFLAGS="$(if win32_target; then echo "-mincoming-stack-boundary=4"; fi)"
# LAME's SSE paths (see build_lame).
LAME_CFLAGS="$(if win32_target; then echo "-DMIN_ARCH_SSE $ALIGNED_ENTRY_CFLAGS"; fi)"
# libvorbis's configure gives GCC -ffast-math on Linux (Debian's library, the
# native build's, has it) and not for a Windows host; the 32-bit build takes
# it as on Linux (without it every floor() is a call: 6 % of Vorbis's time).
VORBIS_CFLAGS="$(if win32_target; then echo "-ffast-math $ALIGNED_ENTRY_CFLAGS"; fi)"

FF_ENCODERS="aac flac libmp3lame libopus libvorbis libvpx_vp9"
FF_ENCODERS="$FF_ENCODERS libaom_av1"
FF_MUXERS="mp4 ipod matroska webm mp3 flac ogg opus"
FF_PROTOCOLS="file pipe"
FF_BSFS="aac_adtstoasc extract_extradata h264_mp4toannexb hevc_mp4toannexb vp9_superframe vp9_superframe_split"
# mpegvideo and m4v: MPEG-PS finds the codec of a video stream by probing its
# elementary stream with these (without them an MPEG-PS file has no video).
FF_DEMUXERS="mov matroska avi mpegts mpegps ogg mp3 flac wav yuv4mpegpipe aac ac3 eac3 h264 hevc mpegvideo m4v"
FF_DECODERS="h264 hevc vp8 vp9 mpeg1video mpeg2video mpeg4 mjpeg prores dnxhd rawvideo
  aac mp3 mp2 opus vorbis flac alac ac3 eac3
  pcm_s16le pcm_s16be pcm_s24le pcm_s24be pcm_s32le pcm_f32le pcm_f64le pcm_u8"
FF_PARSERS="h264 hevc vp8 vp9 mpegvideo mpeg4video mjpeg aac mpegaudio opus vorbis flac ac3"

# ---- dav1d: AV1 for qzenc's reader -----------------------------------------
# FFmpeg 5.1 decodes AV1 only through a hardware decoder or an external
# library: dav1d (BSD-2), both bit depths (10-bit AV1 is converted to 8 bits
# like 10-bit VP9 or HEVC; on two cores the second depth costs 6 s of 19 s
# for win32, 11 s of 29 s natively).
# The mov and IVF demuxers read AV1 headers through the av1 parser (matroska
# and WebM need nothing more).
PACKAGES+=("dav1d=1.0.0-2+deb12u1")
FF_DAV1D_FLAGS=(--enable-libdav1d)
FF_DECODERS+=" libdav1d"
FF_PARSERS+=" av1"
FF_DEMUXERS+=" ivf"

# ---- tools -----------------------------------------------------------------
for tool in "$CC" "$CXX" "${TOOL_PREFIX}ar" "${TOOL_PREFIX}nm" "${TOOL_PREFIX}objcopy" "${TOOL_PREFIX}ranlib" nasm \
            dpkg-source apt-get pkg-config make sha256sum flock; do
  command -v "$tool" >/dev/null || { echo "build-codecs: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

command -v cmake >/dev/null || { echo "build-codecs: cmake is missing (scripts/install-deps.sh)" >&2; exit 1; }

# ---- the cache key ---------------------------------------------------------
SCRIPT_PATH="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
key_input() {
  echo "target $TARGET"
  printf '%s\n' "${PACKAGES[@]}"
  "$CC" --version | head -n1
  "$CXX" --version | head -n1
  "${TOOL_PREFIX}ld" --version | head -n1
  nasm -v
  if [ "$TARGET" = win32 ]; then
    dpkg-query -W -f='${Package} ${Version}\n' mingw-w64-i686-dev 2>/dev/null || true
  else
    dpkg-query -W -f='${Package} ${Version}\n' libc6-dev 2>/dev/null || true
  fi
  echo "$ARCH_FLAGS $OPT_FLAGS"
  echo "libvpx $VPX_WIN32_CFLAGS; lame $LAME_CFLAGS; vorbis $VORBIS_CFLAGS; codec math $CODECMATH_FLAGS"
  echo "aligned entry $ALIGNED_ENTRY_CFLAGS"
  sha256sum "$SCRIPT_PATH" | cut -d' ' -f1
}
KEY="$(key_input | sha256sum | cut -c1-16)"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/vexa-codecs"
PREFIX="$CACHE/$KEY"
STAGE="$CACHE/$KEY.tmp"
WORK="$CACHE/$KEY.work"
SOURCES="$CACHE/sources"
mkdir -p "$CACHE" "$SOURCES"

say() { if [ "$QUIET" -eq 0 ]; then echo "build-codecs: $*" >&2; fi; }

if [ -d "$PREFIX" ] && [ ! -L "$PREFIX" ] && [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

# One build per key at a time; a second caller waits and then reuses it.
exec 9>"$CACHE/$KEY.lock"
flock 9
if [ -d "$PREFIX" ] && [ ! -L "$PREFIX" ] && [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

# Leftovers of an interrupted build.
[ -L "$PREFIX" ] && rm -f "$PREFIX"
[ -e "$PREFIX" ] && rm -rf "$PREFIX"
rm -rf "$STAGE" "$WORK"
mkdir -p "$STAGE" "$WORK"
ln -s "$STAGE" "$PREFIX"
LOG="$WORK/build.log"
: >"$LOG"
T0=$(date +%s)

# ---- sources ---------------------------------------------------------------
# dsc file name of NAME=[EPOCH:]VERSION.
dsc_name() {
  local name="${1%%=*}" ver="${1#*=}"
  echo "${name}_${ver#*:}.dsc"
}

# The sources are shared by the targets: one fetch at a time (scripts/build.sh
# builds both targets at once).
exec 8>"$CACHE/sources.lock"
flock 8
missing=()
for p in "${PACKAGES[@]}"; do
  [ -f "$SOURCES/$(dsc_name "$p")" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "fetching ${missing[*]}"
  APT="$CACHE/apt"
  mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial"
  cat >"$APT/sources.list" <<'EOF'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
EOF
  apt_opts=(-o Dir::Etc::SourceList="$APT/sources.list" -o Dir::Etc::SourceParts=/nonexistent
            -o Dir::State::Lists="$APT/lists" -o Dir::Cache="$APT/cache"
            -o Debug::NoLocking=1 -q)
  apt-get "${apt_opts[@]}" update >>"$LOG" 2>&1 || { echo "build-codecs: apt-get update failed (see $LOG)" >&2; exit 1; }
  (cd "$SOURCES" && apt-get "${apt_opts[@]}" source --download-only "${missing[@]}") >>"$LOG" 2>&1 \
    || { echo "build-codecs: fetching sources failed (see $LOG)" >&2; exit 1; }
fi
exec 8>&-

unpack() {  # NAME=VERSION -> $WORK/NAME
  local name="${1%%=*}"
  dpkg-source --no-check -x "$SOURCES/$(dsc_name "$1")" "$WORK/$name" >>"$WORK/$name.unpack.log" 2>&1
  # Debian's patches leave the autotools inputs newer than the generated
  # files; make would then want automake. Put the inputs back in time.
  find "$WORK/$name" \( -name Makefile.am -o -name configure.ac -o -name configure.in \
       -o -name aclocal.m4 -o -name '*.m4' \) -exec touch -d 2000-01-01 {} +
}

# ---- the libraries ---------------------------------------------------------
export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig"
export PKG_CONFIG_PATH=""
CFLAGS_ALL="$OPT_FLAGS $ARCH_FLAGS"
# 32-bit build: the codec libraries' own math.h (see write_codecmath_header).
CODECMATH_CFLAGS=""
if win32_target; then CODECMATH_CFLAGS="-I$WORK/codecmath-include"; fi

# Natively no --host (configure then knows it is not cross-compiling), and
# libtool's position-independent objects for the static archives too.
HOST_ARGS=(--with-pic)
[ "$TARGET" = win32 ] && HOST_ARGS=(--host="$HOST")

autotools_build() {  # NAME configure-args...
  local name="$1"; shift
  cd "$WORK/$name"
  CC="$CC" CXX="$CXX" CFLAGS="$CFLAGS_ALL $EXTRA_CFLAGS" CPPFLAGS="$CODECMATH_CFLAGS -I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" \
    ./configure "${HOST_ARGS[@]}" --prefix="$PREFIX" --enable-static --disable-shared "$@"
  make -j"$JOBS"
  make install
}

build_libogg()    { EXTRA_CFLAGS="" autotools_build libogg; }
build_libvorbis() { EXTRA_CFLAGS="$VORBIS_CFLAGS" autotools_build libvorbis --disable-docs --disable-examples --disable-oggtest; }
# opus turns _FORTIFY_SOURCE on by itself, which then needs __memcpy_chk
# from a library MinGW does not link by default (glibc has it).
build_opus() {
  if [ "$TARGET" = win32 ]; then
    EXTRA_CFLAGS="-D_FORTIFY_SOURCE=0 $ALIGNED_ENTRY_CFLAGS" autotools_build opus --disable-doc --disable-extra-programs --disable-stack-protector
  else
    EXTRA_CFLAGS="" autotools_build opus --disable-doc --disable-extra-programs
  fi
}
# 32-bit build: LAME takes its SSE versions of the transform and of x^(3/4)
# only where it is told that the processor has SSE (MIN_ARCH_SSE; its
# configure never says so, and without nasm it has no run-time check): the
# 32-bit build requires SSE2 anyway. A 32-bit Linux build of LAME 3.100 ran
# 1.13x the time of an x86-64 one, 1.07x with it.
build_lame()      { EXTRA_CFLAGS="$LAME_CFLAGS" autotools_build lame --disable-frontend --disable-decoder --disable-gtktest --disable-analyzer-hooks; }

build_x264() {
  cd "$WORK/x264"
  # 8-bit 4:2:0 only: what the plug-in encodes. On Windows, Windows threads,
  # so the library needs no winpthreads; natively POSIX threads.
  local target_args=(--enable-pic)
  [ "$TARGET" = win32 ] && target_args=(--host="$HOST" --cross-prefix="$HOST-" --enable-win32thread)
  CC="$CC" AS=nasm ./configure "${target_args[@]}" --prefix="$PREFIX" \
    --enable-static --disable-cli --disable-opencl --bit-depth=8 --chroma-format=420 \
    --extra-cflags="$ARCH_FLAGS"
  make -j"$JOBS"
  make install
}

# ---- libvpx on Win32 threads (32-bit build) --------------------------------
# With the posix compilers libvpx finds MinGW's pthread.h and synchronises
# its row multithreading through winpthreads, whose mutexes and condition
# variables are kernel semaphores and events: under wine every wait and
# wake-up is a round trip to wineserver (VP9 ran 1.5-1.7x the native time).
# Its own Win32 layer (vpx_util/vpx_thread.h) takes CRITICAL_SECTION and,
# from Windows 7's API level on, CONDITION_VARIABLE, which wine serves in
# the process. Its configure has no switch for that: the pthread.h probe is
# turned off in the unpacked copy. The real-time rate control interface
# (vp9/ratectrl_rtc.cc, its own libvpxrc, which FFmpeg does not use) is C++
# and would see pthread.h through the posix libstdc++ beside the layer's
# pthread names: it is left out of the build.
vpx_use_win32_threads() {
  sed -i 's/^    check_header pthread.h && check_lib -lpthread <<EOF || disable_feature pthread_h$/    false \&\& check_lib -lpthread <<EOF || disable_feature pthread_h/' configure
  grep -q '^    false && check_lib -lpthread' configure
  sed -i -e 's/^  OBJS-yes += $(RC_RTC_OBJS)$//' -e 's/^  LIBS-yes += $(BUILD_PFX)libvpxrc.a $(BUILD_PFX)libvpxrc_g.a$//' libs.mk
  ! grep -q 'OBJS-yes += $(RC_RTC_OBJS)' libs.mk
}
vpx_check_win32_threads() {
  grep -q '^#define HAVE_PTHREAD_H 0$' vpx_config.h
}

build_libvpx() {
  cd "$WORK/libvpx"
  if win32_target; then vpx_use_win32_threads; fi
  # The VP9 encoder alone: FFmpeg decodes VP8/VP9 itself.
  local vpx_target=x86_64-linux-gcc
  local target_args=(--enable-pic)
  if [ "$TARGET" = win32 ]; then
    vpx_target=x86-win32-gcc
    target_args=()
    export CROSS="$HOST-" STRIP="$HOST-strip"
  fi
  CC="$CC" CXX="$CXX" AR="${TOOL_PREFIX}ar" LD="$CC" AS=nasm \
    ./configure --target="$vpx_target" --prefix="$PREFIX" --enable-static --disable-shared \
    "${target_args[@]}" \
    --disable-examples --disable-tools --disable-docs --disable-unit-tests \
    --disable-vp8 --enable-vp9-encoder --disable-vp9-decoder --as=nasm \
    --extra-cflags="$ARCH_FLAGS $(if win32_target; then echo "$VPX_WIN32_CFLAGS"; fi)"
  if win32_target; then vpx_check_win32_threads; fi
  make -j"$JOBS"
  make install
}

# True when an archive leaves a function of winpthreads to resolve (MinGW's
# pthread_* names; dav1d's own dav1d_pthread_* wrappers are not). grep reads
# the whole list: with -q it would stop at the first match and nm, cut off,
# would make the pipeline fail under pipefail, hiding the match or not.
winpthreads_called() {  # ARCHIVE
  "$HOST-nm" -u "$1" | grep -E ' U _?pthread_' >/dev/null
}

# ---- libaom, the AV1 encoder --------------------------------------------------
# The encoder alone (FFmpeg's reader takes AV1 from elsewhere), 8-bit only
# (the plug-in feeds 8-bit 4:2:0), its nasm SIMD chosen at run time, and
# only the library itself: no tests, tools, examples or documents, and not
# its C++ rate-control libraries (aom_av1_rc, av1_rc_qmode), which FFmpeg
# does not use.
# 32-bit build: as for libvpx, the posix compilers make CMake's FindThreads
# find winpthreads and libaom then takes it for its row and tile threads,
# whose mutexes and condition variables go through wineserver under wine.
# Its own Win32 layer (aom_util/aom_thread.h: CRITICAL_SECTION and
# CONDITION_VARIABLE, Vista's API level and up) is taken when HAVE_PTHREAD_H
# is 0, which its configuration has no switch for: the line that copies
# FindThreads' answer is set to 0 in the unpacked copy.
aom_use_win32_threads() {
  sed -i 's/^set(HAVE_PTHREAD_H ${CMAKE_USE_PTHREADS_INIT})$/set(HAVE_PTHREAD_H 0)/' build/cmake/aom_configure.cmake
  grep -q '^set(HAVE_PTHREAD_H 0)$' build/cmake/aom_configure.cmake
}
build_aom() {
  cd "$WORK/aom"
  local flags="$ARCH_FLAGS" target_args=(-DCONFIG_PIC=1 -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  if win32_target; then
    aom_use_win32_threads
    flags="$ARCH_FLAGS $VPX_WIN32_CFLAGS"
    target_args=(-DCMAKE_TOOLCHAIN_FILE=build/cmake/toolchains/x86-mingw-gcc.cmake -DCROSS="$HOST-")
  fi
  cmake -S . -B vexa-build "${target_args[@]}" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=0 -DENABLE_NASM=1 \
    -DENABLE_DOCS=0 -DENABLE_EXAMPLES=0 -DENABLE_TESTS=0 -DENABLE_TOOLS=0 -DENABLE_TESTDATA=0 \
    -DCONFIG_AV1_DECODER=0 -DCONFIG_AV1_HIGHBITDEPTH=0 -DCONFIG_AV1_RC_RTC=0
  if win32_target; then grep -q '^#define HAVE_PTHREAD_H 0$' vexa-build/config/aom_config.h; fi
  cmake --build vexa-build -j"$JOBS" --target aom aom_pc
  cmake --install vexa-build
  # Nothing of winpthreads may be left to resolve (32-bit build).
  if win32_target && winpthreads_called "$PREFIX/lib/libaom.a"; then
    echo "libaom calls winpthreads" >&2; return 1
  fi
}

# ---- the codec math library (32-bit build) ---------------------------------
# MinGW-w64's i686 float and double functions (exp, log, log2f, cos, cbrtf
# ...) run on the x87 unit, most through long double versions; FFmpeg's AAC
# encoder spent about 30 % of its time in them, and LAME, Vorbis and Opus call
# them too. musl's C versions (MIT licence: exp, exp2, log, log2, pow and
# their float forms from Arm's optimized routines, the trigonometric ones
# from fdlibm; all within 1 ulp) compile to SSE2 code with the build's flags
# and musl's own (freestanding: no builtins, or GCC would turn lroundf's
# (long)roundf(x) back into a call to lroundf).
# They become libvexa_codecmath.a with every name prefixed _vexa_, and the
# codec libraries' calls to those functions are renamed to the prefixed names
# (codecmath_redirect), so that only the codec libraries take them: the
# plug-ins' and the manager's own code keeps the toolchain's.
CODECMATH_FUNCS="acos asin atan atan2 atan2f atanf cbrt cbrtf ceil cos cosh coshf exp exp2 exp2f
  expf expm1 floor floorf frexp frexpf hypot hypotf ldexp ldexpf log log10 log10f log2 log2f logf
  lroundf pow powf round scalbn sin sincos sincosf sinf sinh sinhf tan tanh tanhf"
# What those need of musl's internals.
CODECMATH_INTERNAL="__cos __cosdf __expo2 __expo2f __math_divzero __math_divzerof __math_invalid
  __math_invalidf __math_oflow __math_oflowf __math_uflow __math_uflowf __math_xflow
  __math_xflowf __rem_pio2 __rem_pio2f __rem_pio2_large __sin __sindf __tan expm1f roundf
  scalbnf exp_data exp2f_data log2_data log2f_data log_data logf_data pow_data powf_data"
# MinGW-w64's math.h defines some float functions inline for i686 as their
# double versions (expf(x) is (float)exp((double)x), and so powf, ldexpf,
# frexpf, sinhf, coshf, tanhf, hypotf): the calls never reach the float
# functions above, and a double function costs a 32-bit build more (musl's
# double exp and pow work on 64-bit integers, in register pairs here).
# FFmpeg's AAC encoder spent 5 % of its time in exp through expf, LAME 2.4 %
# in pow through powf, where the native build calls glibc's expf and powf.
# The codec libraries see a math.h of their own first, which renames those
# inline definitions out of the way and declares the plain functions.
CODECMATH_UNINLINED="expf frexpf ldexpf powf sinhf coshf tanhf hypotf"
write_codecmath_header() {  # DIR
  local f
  mkdir -p "$1"
  {
    echo "/* The toolchain's math.h without its inline float-as-double functions"
    echo "   (written by build-codecs.sh for the codec libraries). */"
    echo "#ifndef VEXA_CODECMATH_MATH_H"
    echo "#define VEXA_CODECMATH_MATH_H"
    for f in $CODECMATH_UNINLINED; do echo "#define $f vexa_mingw_inline_$f"; done
    echo "#include_next <math.h>"
    for f in $CODECMATH_UNINLINED; do echo "#undef $f"; done
    echo "float __cdecl expf(float); float __cdecl powf(float, float); float __cdecl ldexpf(float, int);"
    echo "float __cdecl frexpf(float, int*); float __cdecl sinhf(float); float __cdecl coshf(float);"
    echo "float __cdecl tanhf(float); float __cdecl hypotf(float, float);"
    echo "#endif"
  } >"$1/math.h"
}
# musl's x86-64 versions, SSE2 instructions in inline assembly (its generic
# square root is a slow software one).
CODECMATH_SSE2="fabs fabsf sqrt sqrtf"
CODECMATH_LIBS="libavcodec libavformat libavutil libswresample libswscale libmp3lame libopus
  libvorbis libvorbisenc libvorbisfile libvpx libx264 libogg"
CODECMATH_LIBS="$CODECMATH_LIBS libaom"
build_musl() {
  local src="$WORK/musl/src/math" shim="$WORK/musl/vexa-shim" obj="$WORK/musl/vexa-obj" f
  mkdir -p "$shim" "$obj"
  # musl's internal headers expect its own endian.h and visibility macro.
  printf '%s\n' '#define __LITTLE_ENDIAN 1234' '#define __BIG_ENDIAN 4321' \
    '#define __BYTE_ORDER __LITTLE_ENDIAN' >"$shim/endian.h"
  printf '%s\n' '#define hidden' >"$shim/vexa-musl.h"
  cp "$shim/vexa-musl.h" "$shim/features.h"
  for f in $CODECMATH_FUNCS $CODECMATH_INTERNAL; do
    "$CC" $CODECMATH_FLAGS -D_USE_MATH_DEFINES -include "$shim/vexa-musl.h" -I"$shim" \
      -I"$WORK/musl/src/internal" -I"$WORK/musl/arch/generic" -I"$src" -w \
      -c "$src/$f.c" -o "$obj/$f.o"
  done
  for f in $CODECMATH_SSE2; do
    "$CC" $CODECMATH_FLAGS -c "$src/x86_64/$f.c" -o "$obj/$f.o"
  done
  "$HOST-ar" rcs "$obj/plain.a" "$obj"/*.o
  # Every global name prefixed; nothing may be left to the toolchain's.
  "$HOST-nm" -g --defined-only "$obj/plain.a" | awk 'NF == 3 {print $3 " _vexa" $3}' | sort -u >"$obj/names.map"
  mkdir -p "$PREFIX/lib"
  "$HOST-objcopy" --redefine-syms="$obj/names.map" "$obj/plain.a" "$PREFIX/lib/libvexa_codecmath.a"
  local open
  open=$(comm -23 <("$HOST-nm" -u "$PREFIX/lib/libvexa_codecmath.a" | awk 'NF == 2 {print $2}' | sort -u) \
                  <("$HOST-nm" -g --defined-only "$PREFIX/lib/libvexa_codecmath.a" | awk 'NF == 3 {print $3}' | sort -u))
  [ -z "$open" ] || { echo "codec math: unresolved $open" >&2; return 1; }
}
# objcopy refuses an archive with a member that has no sections (FFmpeg's
# has some), and archives may hold two members of one name: each member is
# taken out by its position among those of its name, renamed on its own
# (an empty one as it is), and the archive is put together again in order.
codecmath_rename_in() {  # ARCHIVE MAP
  local a="$1" map="$2" dir="$WORK/codecmath-ar" i=0 m n
  declare -A seen=()
  local files=()
  rm -rf "$dir"
  while IFS= read -r m; do
    n=$(( ${seen[$m]:-0} + 1 )); seen[$m]=$n; i=$((i + 1))
    mkdir -p "$dir/$i"
    (cd "$dir/$i" && "$HOST-ar" xN "$n" "$a" "$m")
    "$HOST-objcopy" --redefine-syms="$map" "$dir/$i/$m" 2>/dev/null \
      || [ -z "$("$HOST-nm" -u "$dir/$i/$m")" ]
    files+=("$dir/$i/$m")
  done < <("$HOST-ar" t "$a")
  rm -f "$a.new"
  "$HOST-ar" qc "$a.new" "${files[@]}"
  "$HOST-ranlib" "$a.new"
  mv "$a.new" "$a"
  rm -rf "$dir"
}
# The codec libraries' calls to the functions above go to the prefixed
# names, and their .pc files link libvexa_codecmath after them. A library
# that defines one of the names itself keeps its own.
codecmath_redirect() {
  local lib a map="$WORK/codecmath-calls.map" defined left
  for lib in $CODECMATH_LIBS; do
    a="$PREFIX/lib/$lib.a"
    [ -f "$a" ] || { echo "codec math: $a is missing" >&2; return 1; }
    defined=$("$HOST-nm" -g --defined-only "$a" 2>/dev/null | awk 'NF == 3 {print $3}' | sort -u)
    for f in $CODECMATH_FUNCS; do echo "_$f"; done | sort -u | comm -23 - <(echo "$defined") |
      awk '{print $1 " _vexa" $1}' >"$map"
    codecmath_rename_in "$a" "$map"
    left=$("$HOST-nm" -u "$a" | awk 'NF == 2 {print $2}' | sort -u | comm -12 - <(cut -d' ' -f1 "$map"))
    [ -z "$left" ] || { echo "codec math: $lib still calls $left" >&2; return 1; }
  done
  for pc in "$PREFIX"/lib/pkgconfig/*.pc; do
    sed -i 's/^Libs: \(.*\)$/Libs: \1 -lvexa_codecmath/' "$pc"
  done
}

# LAME ships no pkg-config file; this one lets every library be found the same way.
write_mp3lame_pc() {
  mkdir -p "$PREFIX/lib/pkgconfig"
  cat >"$PREFIX/lib/pkgconfig/mp3lame.pc" <<EOF
prefix=$PREFIX
exec_prefix=\${prefix}
libdir=\${exec_prefix}/lib
includedir=\${prefix}/include

Name: mp3lame
Description: LAME MP3 encoder library
Version: 3.100
Libs: -L\${libdir} -lmp3lame
Libs.private: -lm
Cflags: -I\${includedir}
EOF
}

# dav1d builds with meson (its own Win32 threads on Windows: no winpthreads),
# the library only, with its nasm SIMD. The cross file names the MinGW tools.
build_dav1d() {
  local src="$WORK/dav1d" build="$WORK/dav1d/vexa-build" cross=() cc=(CC="$CC")
  command -v meson >/dev/null && command -v ninja >/dev/null \
    || { echo "dav1d: meson and ninja are missing (scripts/install-deps.sh)" >&2; return 1; }
  if win32_target; then
    cat >"$src/vexa-cross.txt" <<EOF
[binaries]
c = '$CC'
ar = '$HOST-ar'
strip = '$HOST-strip'
windres = '$HOST-windres'
nasm = 'nasm'

[host_machine]
system = 'windows'
cpu_family = 'x86'
cpu = 'i686'
endian = 'little'
EOF
    # Natively CC names the compiler; in a cross build it would name the
    # build machine's.
    cross=(--cross-file "$src/vexa-cross.txt")
    cc=()
  fi
  env -u CC -u CFLAGS -u LDFLAGS "${cc[@]}" meson setup "$build" "$src" "${cross[@]}" \
    --prefix="$PREFIX" --libdir=lib --buildtype=release --default-library=static -Db_staticpic=true \
    -Dc_args="$ARCH_FLAGS" -Denable_tools=false -Denable_tests=false -Denable_examples=false \
    -Denable_asm=true -Dbitdepths=8,16
  ninja -C "$build" -j"$JOBS"
  ninja -C "$build" install
  # No thread library of MinGW's may come in with it.
  if win32_target && { winpthreads_called "$PREFIX/lib/libdav1d.a" ||
                       grep -q pthread "$PREFIX/lib/pkgconfig/dav1d.pc"; }; then
    echo "dav1d: the library wants winpthreads" >&2
    return 1
  fi
}

ff_list() {  # KIND names... -> --enable-KIND=a,b,c
  local kind="$1"; shift
  local IFS=,
  echo "--enable-$kind=$*"
}

# 32-bit build: FFmpeg's inline assembly stays on (the FLAC encoder's LPC
# autocorrelation and window are SSE2 inline assembly, and av_clipf is SSE
# there; without it FLAC ran 7 % slower and wrote other, still lossless,
# bytes than the native build). Only the CABAC decoder's seven-register
# assembly is left out: a function that realigns its stack keeps %ebp as its
# frame pointer (MinGW's GCC realigns wherever aligned data is on the stack,
# and with ALIGNED_ENTRY_CFLAGS still where more than 16 bytes are needed),
# and configure, cross-compiling, takes its run-time test of a free %ebp as
# passed ("'asm' operand has impossible constraints" in h264_cabac.c). The
# test is turned off in the unpacked copy, so that HAVE_7REGS
# (libavutil/x86/asm.h) is 0 and h264_cabac.c takes the five-register
# version.
ffmpeg_no_free_ebp() {
  sed -i 's/^    check_exec_crash <<EOF && enable ebp_available$/    false <<EOF \&\& enable ebp_available/' configure
  grep -q '^    false <<EOF && enable ebp_available$' configure
}
ffmpeg_check_no_free_ebp() {
  grep -q '^#define HAVE_EBP_AVAILABLE 0$' config.h && grep -q '^#define HAVE_INLINE_ASM 1$' config.h
}

build_ffmpeg() {
  cd "$WORK/ffmpeg"
  # FFmpeg's configure reads CFLAGS/LDFLAGS from the environment: keep them
  # out, flags go through --extra-*. Threads are named, as
  # --disable-autodetect turns them off with the rest of what configure
  # would otherwise find on the machine (zlib, iconv, X11, VA-API...).
  local target_args
  if [ "$TARGET" = win32 ]; then
    ffmpeg_no_free_ebp
    target_args=(--enable-cross-compile --target-os=mingw32 --arch=x86 --cross-prefix="$HOST-"
                 --enable-w32threads)
  else
    target_args=(--arch=x86_64 --enable-pic --enable-pthreads)
  fi
  FF_CONFIGURE=(./configure
    --prefix="$PREFIX" "${target_args[@]}"
    --cc="$CC" --cxx="$CXX" --pkg-config=pkg-config --pkg-config-flags=--static
    --enable-static --disable-shared --disable-programs --disable-doc
    --disable-avdevice --disable-avfilter --disable-postproc --disable-network
    --disable-autodetect --disable-debug
    --extra-cflags="$ARCH_FLAGS $ALIGNED_ENTRY_CFLAGS $CODECMATH_CFLAGS -I$PREFIX/include" --extra-ldflags="-L$PREFIX/lib"
    --disable-everything
    --enable-libmp3lame --enable-libopus --enable-libvorbis --enable-libvpx
    "${FF_DAV1D_FLAGS[@]}"
    --enable-swscale --enable-swresample
    --enable-libaom
    "$(ff_list encoder $FF_ENCODERS)" "$(ff_list muxer $FF_MUXERS)"
    "$(ff_list protocol $FF_PROTOCOLS)" "$(ff_list bsf $FF_BSFS)"
    "$(ff_list demuxer $FF_DEMUXERS)" "$(ff_list decoder $FF_DECODERS)"
    "$(ff_list parser $FF_PARSERS)")
  env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS "${FF_CONFIGURE[@]}"
  if win32_target; then ffmpeg_check_no_free_ebp; fi
  printf '%q ' "${FF_CONFIGURE[@]}" >"$PREFIX/share/ffmpeg-configure.txt"
  echo >>"$PREFIX/share/ffmpeg-configure.txt"
  make -j"$JOBS"
  make install
}

# Licence texts, from the unpacked sources, for dist/*/licenses/.
copy_licenses() {
  local L="$PREFIX/share/licenses"
  mkdir -p "$L"
  for n in libogg libvorbis opus lame x264 libvpx ffmpeg; do
    mkdir -p "$L/$n"
    cp "$WORK/$n/debian/copyright" "$L/$n/copyright"
  done
  cp "$WORK/libogg/COPYING" "$L/libogg/COPYING"
  cp "$WORK/libvorbis/COPYING" "$L/libvorbis/COPYING"
  cp "$WORK/opus/COPYING" "$L/opus/COPYING"
  cp "$WORK/lame/COPYING" "$L/lame/COPYING"
  cp "$WORK/x264/COPYING" "$L/x264/COPYING"
  cp "$WORK/libvpx/LICENSE" "$L/libvpx/LICENSE"
  cp "$WORK/libvpx/PATENTS" "$L/libvpx/PATENTS"
  cp "$WORK/ffmpeg/COPYING.LGPLv2.1" "$L/ffmpeg/COPYING.LGPLv2.1"
  cp "$WORK/ffmpeg/LICENSE.md" "$L/ffmpeg/LICENSE.md"
  mkdir -p "$L/aom"
  cp "$WORK/aom/debian/copyright" "$WORK/aom/LICENSE" "$WORK/aom/PATENTS" "$L/aom/"
  mkdir -p "$L/dav1d"
  cp "$WORK/dav1d/COPYING" "$L/dav1d/COPYING"
  cp "$WORK/dav1d/debian/copyright" "$L/dav1d/copyright"
  cp "$WORK/dav1d/doc/PATENTS" "$L/dav1d/PATENTS"
  # The codec math library is musl's code.
  if win32_target; then
    mkdir -p "$L/musl"
    cp "$WORK/musl/COPYRIGHT" "$L/musl/COPYRIGHT"
    cp "$WORK/musl/debian/copyright" "$L/musl/copyright"
  fi
}

step() {  # NAME: unpack and build, log in $WORK/NAME.log, time in $WORK/NAME.time
  local name="$1" t
  t=$(date +%s)
  # In the background, so that errexit holds inside (it does not in a
  # subshell that is an if condition or an operand of || ).
  ( set -e; unpack "$(pkg_spec "$name")"; "build_$name" ) >"$WORK/$name.log" 2>&1 &
  if wait $!; then
    echo "$(( $(date +%s) - t ))" >"$WORK/$name.time"
    say "$name built in $(cat "$WORK/$name.time") s"
  else
    echo "build-codecs: $name failed; last lines of $WORK/$name.log:" >&2
    tail -n 30 "$WORK/$name.log" >&2
    return 1
  fi
}
pkg_spec() {
  local p
  for p in "${PACKAGES[@]}"; do
    [ "${p%%=*}" = "$1" ] && { echo "$p"; return; }
  done
}

mkdir -p "$PREFIX/share"
if win32_target; then write_codecmath_header "$WORK/codecmath-include"; fi
# The libraries are independent except vorbis on ogg: build them side by
# side; FFmpeg needs them all and comes last.
say "building into $STAGE (-j$JOBS each)"
pids=()
( step libogg && step libvorbis ) & pids+=($!)
step opus & pids+=($!)
step lame & pids+=($!)
step x264 & pids+=($!)
step libvpx & pids+=($!)
step aom & pids+=($!)
step dav1d & pids+=($!)
if win32_target; then step musl & pids+=($!); fi
fail=0
for pid in "${pids[@]}"; do wait "$pid" || fail=1; done
[ "$fail" -eq 0 ] || exit 1
write_mp3lame_pc
step ffmpeg
if win32_target; then
  # In the background, so that errexit holds inside (as in step).
  ( set -e; codecmath_redirect ) >"$WORK/codecmath.log" 2>&1 &
  wait $! || { echo "build-codecs: codec math redirection failed:" >&2; tail -n 30 "$WORK/codecmath.log" >&2; exit 1; }
fi
copy_licenses
# libtool archives name the build's dependency paths; pkg-config is the way in.
rm -f "$PREFIX"/lib/*.la

# Complete: the folder becomes the key.
{
  echo "key $KEY"
  key_input
  echo "seconds $(( $(date +%s) - T0 ))"
  for n in libogg libvorbis opus lame x264 libvpx musl ffmpeg; do
    if [ -f "$WORK/$n.time" ]; then echo "$n $(cat "$WORK/$n.time") s"; fi
  done
  if [ -f "$WORK/aom.time" ]; then echo "aom $(cat "$WORK/aom.time") s"; fi
  if [ -f "$WORK/dav1d.time" ]; then echo "dav1d $(cat "$WORK/dav1d.time") s"; fi
} >"$STAGE/.complete"
rm -f "$PREFIX"
mv "$STAGE" "$PREFIX"
rm -rf "$WORK"
say "done in $(( $(date +%s) - T0 )) s"
echo "$PREFIX"
