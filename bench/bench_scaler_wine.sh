#!/bin/bash
# The scaler's size sweep natively and under wine, one destination width at
# a time, the two builds taking turns: a whole sweep takes minutes, and on a
# shared machine the memory system's speed drifts more than that between the
# two builds' passes. Prints each row's best figure of the rounds for both
# builds and their ratio (wine's speed over native's), shrinking rows first;
# the rounds move the stack through four places of its page (bench_scaler's
# stack=N), so a row's best figure is its best place's.
#
#   bench/bench_scaler_wine.sh NATIVE_BIN WIN_BIN [rounds, default 5] [level=NAME] [size=SWxSH:DWxDH]
#   e.g. bench/bench_scaler_wine.sh build-bench/bin build-win/bin 5 level=ssse3
#
# With size=, the rounds run bench_scaler's table of cases for that one case
# instead (every level, best of short batches; a sweep row's figure is a
# median of longer ones) and print each line's best frames per second.
# Run from the tree's root; each run is pinned to one core (VEXA_BENCH_CORE,
# default 4). The tree's wine prefix and its persistent server are set up
# first, unpinned: otherwise every run boots wine, and its service processes
# start on the pinned core beside the one measured.
set -euo pipefail
if [ $# -lt 2 ]; then
    sed -n '2,19p' "$0"
    exit 2
fi
VEXA_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$VEXA_ROOT/scripts/wine-env.sh"
vexa_wine_start
native="$1/bench_scaler"
win="$2/bench_scaler.exe"
rounds=5
level=""
size=""
for arg in "${@:3}"; do
    case "$arg" in
    level=*) level="$arg" ;;
    size=*) size="$arg" ;;
    *[!0-9]* | "")
        echo "bench_scaler_wine.sh: $arg: not a count of rounds, level=NAME or size=SWxSH:DWxDH" >&2
        exit 2
        ;;
    *) rounds="$arg" ;;
    esac
done
core="${VEXA_BENCH_CORE:-4}"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Round $1's place of the stack (the same for both builds): against the
# scaler's row cache and maps, a place can cost a 352x288 row 8 % on the
# 32-bit build (seen with another program's heap; which places do depends on
# where the heap puts them).
stack_of() {
    echo "stack=$((($1 - 1) * 1024 % 4096))"
}
if [ -n "$size" ]; then
    for r in $(seq 1 "$rounds"); do
        stack=$(stack_of "$r")
        taskset -c "$core" "$native" cases "$size" "$stack" | grep -- '->' >> "$out/native" || true
        WINEDEBUG=-all taskset -c "$core" wine "$win" cases "$size" "$stack" 2>/dev/null | grep -- '->' \
            >> "$out/wine" || true
    done
    printf "%-47s %12s %12s %8s\n" "case and implementation" "native" "wine" "wine/nat"
    # A line's name is its first 47 columns (case, implementation), and an
    # indented line belongs to the line above it that is not (the levels of
    # one mode); its frames per second are the fourth field from the end.
    # Best of the rounds, in the table's order (lines that only one build
    # has are left out).
    awk '
        FNR == 1 { file++ }
        {
            name = substr($0, 1, 47)
            if (substr($0, 24, 1) != " ") { head = name }
            key = head SUBSEP name
            fps = $(NF - 3) + 0
            if (file == 1) {
                if (!(key in n)) { order[++count] = key; label[key] = name }
                if (fps > n[key]) { n[key] = fps }
            } else if (fps > v[key]) {
                v[key] = fps
            }
        }
        END {
            for (i = 1; i <= count; i++) {
                key = order[i]
                if (!(key in v)) { continue }
                printf "%-47s %12.0f %12.0f %8.2f\n", label[key], n[key], v[key], v[key] / n[key]
            }
        }' "$out/native" "$out/wine"
    echo "(frames per second, best of $rounds rounds; wine/nat: speed under wine over native speed)"
    exit 0
fi
for r in $(seq 1 "$rounds"); do
    stack=$(stack_of "$r")
    for w in 352 640 1280 1920 2560 3840 7680; do
        # Each run of a width sweeps the 1080p rows too: more rounds of them.
        taskset -c "$core" "$native" sweep "width=$w" $level "$stack" | grep -- '->' | grep -v '^source' \
            >> "$out/native" || true
        WINEDEBUG=-all taskset -c "$core" wine "$win" sweep "width=$w" $level "$stack" 2>/dev/null | grep -- '->' |
            grep -v '^source' >> "$out/wine" || true
    done
done
printf "%-24s %-9s %10s %10s %8s\n" "source->destination" "mode" "native" "wine" "wine/nat"
# Best (lowest ns/px) per row and mode, shrinking first, then by destination
# width.
awk '
    FNR == 1 { file++ }
    {
        key = $1 " " $2
        if (file == 1) {
            if (!(key in n) || $3 < n[key]) { n[key] = $3 }
        } else if (!(key in v) || $3 < v[key]) {
            v[key] = $3
        }
    }
    END {
        for (key in n) {
            if (!(key in v)) { continue }
            split(key, p, " ")
            split(p[1], sd, "->")
            split(sd[1], s, "x")
            split(sd[2], d, "x")
            shrink = (s[1] + 0 > d[1] + 0) ? 0 : 1
            printf "%d %06d %-24s %-9s %10.4f %10.4f %8.2f\n", shrink, d[1], p[1], p[2], n[key], v[key], n[key] / v[key]
        }
    }' "$out/native" "$out/wine" | sort -k1,1n -k2,2n -k4,4 | cut -d' ' -f3-
echo "(ns per destination luma pixel, best of $rounds rounds; wine/nat: speed under wine over native speed)"
