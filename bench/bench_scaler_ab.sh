#!/bin/bash
# Two revisions of the plane scaler timed in one process (bench_scaler_ab.cpp):
# each revision's scaler sources compiled as TARGET's build compiles them,
# partially linked, and every defined symbol prefixed, A... for the first
# build and B... for the second. Each case runs in two drivers, one with
# REV_A as build A and one with REV_B as build A: the build of a process
# that takes the second place can read a few per cent faster whatever it is
# (two copies of one revision did, on some cases). Prints REV_B's time over
# REV_A's from each driver and their geometric mean (below 1: REV_B faster).
#
#   bench/bench_scaler_ab.sh REV_A REV_B TARGET CASE...
#   REV: a git revision, or . for the working tree
#   TARGET: win (the 32-bit Windows build, under wine), linux32, native
#   CASE: "SW SH DW DH MODE [LEVEL]" (MODE 0 bilinear, 1 nearest; LEVEL 2
#         ssse3, 3 avx2; default the default level)
#   e.g. bench/bench_scaler_ab.sh HEAD . win "176 144 352 288 0" "528 432 352 288 0 2"
#
# Run from anywhere in the tree. VEXA_AB_SECONDS (default 3) is each driver's
# time per case; runs are pinned to VEXA_BENCH_CORE (default 4). The compile
# options follow the tree's build (CMakeLists.txt): keep them in step.
# VEXA_AB_B_KERNEL_FLAGS adds compile options to REV_B's kernels' file only
# (PlaneScalerX86.cpp), to time an option against the build's own: e.g.
#   VEXA_AB_B_KERNEL_FLAGS=-falign-loops=32 bench/bench_scaler_ab.sh HEAD HEAD win ...
set -euo pipefail
if [ $# -lt 4 ]; then
    sed -n '2,23p' "$0"
    exit 2
fi
VEXA_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
rev_a="$1"
rev_b="$2"
target="$3"
shift 3
seconds="${VEXA_AB_SECONDS:-3}"
core="${VEXA_BENCH_CORE:-4}"
# Options of the tree's Release builds for the scaler's two files; the
# kernels' file gets its own on the Windows build. The 32-bit Linux build
# leaves out -mstackrealign (its stack is 16-byte aligned anyway): with it,
# that compiler does not inline the kernels' helpers.
case "$target" in
win)
    cxx=i686-w64-mingw32-g++-posix
    ld=(i686-w64-mingw32-ld)
    nm="i686-w64-mingw32-nm"
    objcopy=i686-w64-mingw32-objcopy
    flags=(-O3 -DNDEBUG -std=c++17 -msse2 -mfpmath=sse)
    scaler_flags=(-mstackrealign)
    kernel_flags=(-mno-stack-arg-probe)
    link_flags=(-static)
    exe=.exe
    ;;
linux32)
    cxx=g++
    ld=(ld -m elf_i386)
    nm="nm"
    objcopy=objcopy
    flags=(-m32 -O3 -DNDEBUG -std=c++17 -msse2 -mfpmath=sse -fno-pie)
    scaler_flags=()
    kernel_flags=()
    link_flags=(-m32 -no-pie)
    exe=""
    ;;
native)
    cxx=g++
    ld=(ld)
    nm="nm"
    objcopy=objcopy
    flags=(-O3 -DNDEBUG -std=c++17)
    scaler_flags=()
    kernel_flags=()
    link_flags=()
    exe=""
    ;;
*)
    echo "bench_scaler_ab.sh: unknown target $target" >&2
    exit 2
    ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build REV NAME: the revision's sources into $work/NAME, its scaler into
# $work/NAME.o (partially linked, symbols as they are).
build() {
    local rev="$1" name="$2"
    local dir="$work/$name-src"
    mkdir -p "$dir"
    if [ "$rev" = . ]; then
        (cd "$VEXA_ROOT" && tar -cf - EncMgr common platform) | tar -xf - -C "$dir"
    else
        git -C "$VEXA_ROOT" archive "$rev" EncMgr common platform | tar -xf - -C "$dir"
    fi
    "$cxx" "${flags[@]}" "${scaler_flags[@]}" -I"$dir" -c "$dir/EncMgr/convert/PlaneScaler.cpp" -o "$work/$name.1.o"
    local extra=()
    if [ "$name" = rb ]; then
        read -r -a extra <<< "${VEXA_AB_B_KERNEL_FLAGS:-}"
    fi
    "$cxx" "${flags[@]}" "${scaler_flags[@]}" "${kernel_flags[@]}" "${extra[@]}" -I"$dir" \
        -c "$dir/EncMgr/convert/PlaneScalerX86.cpp" -o "$work/$name.2.o"
    "${ld[@]}" -r "$work/$name.1.o" "$work/$name.2.o" -o "$work/$name.o"
}

# prefix NAME P: $work/NAME.o with every defined symbol prefixed by P into
# $work/NAME.P.o (on the Windows target without the leading underscore,
# which the driver's assembler names do not have).
prefix() {
    local name="$1" p="$2"
    "$nm" --defined-only -g "$work/$name.o" | awk -v p="$p" -v t="$target" \
        '$2 ~ /[TDRBVW]/ { s = $3; n = s; if (t == "win" && substr(s, 1, 1) == "_") n = substr(s, 2); print s, p n }' \
        > "$work/$name.$p.syms"
    "$objcopy" --redefine-syms="$work/$name.$p.syms" "$work/$name.o" "$work/$name.$p.o"
}

build "$rev_a" ra
build "$rev_b" rb
for n in ra rb; do
    prefix $n A
    prefix $n B
done
"$cxx" "${flags[@]}" -I"$work/ra-src" "$VEXA_ROOT/bench/bench_scaler_ab.cpp" "$work/ra.A.o" "$work/rb.B.o" \
    "${link_flags[@]}" -o "$work/ab$exe"
"$cxx" "${flags[@]}" -I"$work/ra-src" "$VEXA_ROOT/bench/bench_scaler_ab.cpp" "$work/rb.A.o" "$work/ra.B.o" \
    "${link_flags[@]}" -o "$work/ba$exe"

if [ "$target" = win ]; then
    . "$VEXA_ROOT/scripts/wine-env.sh"
    vexa_wine_start
fi
run() {
    local bin="$1"
    shift
    if [ "$target" = win ]; then
        WINEDEBUG=-all taskset -c "$core" wine "$bin" "$@" 2>/dev/null
    else
        taskset -c "$core" "$bin" "$@"
    fi
}
echo "REV_B ($rev_b) time over REV_A ($rev_a), from the driver with REV_A as build A, with REV_B as build A, mean"
for c in "$@"; do
    read -r sw sh dw dh mode level <<< "$c"
    level="${level:--1}"
    x=$(run "$work/ab$exe" "$sw" "$sh" "$dw" "$dh" "$mode" "$seconds" "$level")
    y=$(run "$work/ba$exe" "$sw" "$sh" "$dw" "$dh" "$mode" "$seconds" "$level")
    rx=$(sed -n 's/.*B\/A time \([0-9.]*\).*/\1/p' <<< "$x")
    ry=$(sed -n 's/.*B\/A time \([0-9.]*\).*/\1/p' <<< "$y")
    if [ -z "$rx" ] || [ -z "$ry" ]; then
        echo "$c: $x / $y"
        continue
    fi
    # The second driver has REV_B as build A: its ratio inverted.
    awk -v c="$c" -v x="$rx" -v y="$ry" \
        'BEGIN { printf "%-24s %6.3f %6.3f %6.3f\n", c, x, 1 / y, sqrt(x / y) }'
done
