#!/usr/bin/env bash
# Encoding speed through the library against FFmpeg's command line, and the
# manager's share of the time.
#
#   bench/bench_codecs.sh BIN_DIR [--wine] [--seconds S]
#   bench/bench_codecs.sh --compare WIN_BIN NATIVE_BIN [--rounds N]
#       [--seconds S] [--audio-seconds A] [--sizes WxH,...] [--only CODEC,...]
#
# --compare: the 32-bit build under wine against the native build of the
# same sources, codec by codec (bench/codec_compare.py, which says more).
#
# BIN_DIR holds qzenc and the library (a tree without sanitizers, e.g.
# build-rel/bin; with --wine the 32-bit build-win/bin under wine). The input
# is qzenc's test source at 1920x1080, 29.97 fps, written once as a Y4M
# file; every run converts it to 1280x720 (bilinear). For each video encoder
# in the catalogue (VP90, and H264 when kxx264 is there):
#   qzenc      frames/s from qzenc's own elapsed time (reading, conversion,
#              encoding, muxing to Matroska)
#   ffmpeg     the same input, the same scaling and encoder settings as the
#              plug-in's defaults, to Matroska: frames/s from -benchmark's
#              real time
#   null       qzenc into YUV4MPEG2 on /dev/null: reading the input, the
#              manager's scaling and calls, no encoder; its time against the
#              encoding run bounds the manager's share from above (it holds
#              the host's reading of the input too)
#   perf       (when perf is there) the manager library's share of the
#              encoding run's CPU samples; under wine, the samples whose
#              address lies in Vexa_EncMgr.dll's image where the loader put
#              it (perf sees PE images as anonymous code)
set -euo pipefail
if [ "${1:-}" = "--compare" ]; then
  shift
  exec python3 "$(cd "$(dirname "$0")" && pwd)/codec_compare.py" "$@"
fi
BIN="$(cd "$1" && pwd)"
shift
WINE=0
SECONDS_=5
while [ $# -gt 0 ]; do
  case "$1" in
    --wine) WINE=1 ;;
    --seconds) SECONDS_="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
TMP="$(mktemp -d /tmp/vexa_bench_codecs.XXXXXX)"
trap 'rm -rf "$TMP"' EXIT

run_qzenc() {
  if [ "$WINE" = 1 ]; then
    local args=() a
    for a in "$@"; do
      case "$a" in /*) args+=("Z:${a//\//\\}") ;; *) args+=("$a") ;; esac
    done
    VEXA_LOG_FILE="Z:${TMP//\//\\}\\qzenc.log" wine "$BIN/qzenc.exe" -y "${args[@]}" </dev/null 2>/dev/null | tr -d '\r'
  else
    VEXA_LOG_FILE="$TMP/qzenc.log" "$BIN/qzenc" -y "$@" </dev/null
  fi
}
elapsed() { sed -n 's/.*bytes; \([0-9.]*\) s$/\1/p' | tail -1; }

SRC="$TMP/src1080.y4m"
run_qzenc --test --test-size 1920x1080 --duration "$SECONDS_" --no-audio -q -o "$SRC" >/dev/null
FRAMES=$(python3 -c "print(round($SECONDS_ * 30000 / 1001))")

declare -A FF
FF[VP90]="-c:v libvpx-vp9 -crf 32 -b:v 0 -deadline good -cpu-used 4 -row-mt 1 -threads 8 -g 60"
FF[H264]="-c:v libx264 -preset fast -crf 23 -g 149"

codecs=$(run_qzenc --list | sed -n 's/^        video: \(VP90\|H264\) .*/\1/p' | sort -u)
null=$(run_qzenc -i "$SRC" -s 1280x720 -f Y4M -q -o /dev/null | elapsed)
echo "input: qzenc --test 1920x1080 at 29.97 fps, $FRAMES frames, to 1280x720 bilinear$([ "$WINE" = 1 ] && echo ', qzenc under wine (32-bit)')"
echo
printf '| %-5s | %-12s | %-12s | %-9s | %-16s | %-18s |\n' codec "qzenc fps" "ffmpeg fps" "null s" "null / encode" "manager CPU (perf)"
printf '|-------|--------------|--------------|-----------|------------------|--------------------|\n'
for c in $codecs; do
  t=$(run_qzenc -i "$SRC" -s 1280x720 --vcodec "$c" -q -o "$TMP/q-$c.mkv" | elapsed)
  ff=$(ffmpeg -nostdin -benchmark -v info -y -i "$SRC" -vf scale=1280:720:flags=bilinear ${FF[$c]} \
       -f matroska "$TMP/f-$c.mkv" 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
  share="-"
  if [ "$WINE" = 0 ] && command -v perf >/dev/null 2>&1; then
    if perf record -q -F 2000 -o "$TMP/perf.data" -- "$BIN/qzenc" -i "$SRC" -s 1280x720 --vcodec "$c" -q \
         -o "$TMP/p-$c.mkv" >/dev/null 2>&1; then
      share=$(perf report -i "$TMP/perf.data" --sort dso --stdio 2>/dev/null |
              awk '/libVexa_EncMgr/ {print $1}')
      share=${share:-0%}
    fi
  elif [ "$WINE" = 1 ] && command -v perf >/dev/null 2>&1 && command -v i686-w64-mingw32-objdump >/dev/null 2>&1; then
    size=$(i686-w64-mingw32-objdump -p "$BIN/Vexa_EncMgr.dll" | awk '/^SizeOfImage/ {print $2}')
    if perf record -q -F 2000 -o "$TMP/perf.data" -- \
         env VEXA_LOG_FILE="Z:${TMP//\//\\}\\perf.log" wine "$BIN/qzenc.exe" -i "Z:${SRC//\//\\}" -s 1280x720 \
         --vcodec "$c" -q -o "Z:${TMP//\//\\}\\p-$c.mkv" </dev/null >/dev/null 2>&1; then
      # The image's first mapping (its headers) is at the base it was loaded at.
      base=$(perf script -i "$TMP/perf.data" --show-mmap-events 2>/dev/null |
             sed -n 's/.*MMAP2.*\[0x\([0-9a-f]*\)(.*Vexa_EncMgr\.dll$/\1/p' | head -1)
      if [ -n "$base" ] && [ -n "$size" ]; then
        share=$(perf script -i "$TMP/perf.data" -F ip 2>/dev/null |
                python3 -c 'import sys
b, n = int(sys.argv[1], 16), int(sys.argv[2], 16)
ips = [int(l.split()[0], 16) for l in sys.stdin if l.strip()]
print("%.2f%%" % (100.0 * sum(b <= a < b + n for a in ips) / max(len(ips), 1)))' "$base" "$size")
      fi
    fi
  fi
  python3 - "$c" "$FRAMES" "$t" "$ff" "$null" "$share" <<'EOF'
import sys
c, n, t, ff, null, share = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
print("| %-5s | %12.1f | %12.1f | %9.3f | %15.1f%% | %18s |" % (c, n / t, n / ff, null, 100 * null / t, share))
EOF
done

# The MP4 write path: H.264 into MP4 as kxav writes it (fragments while
# recording, finished at the close: in place, and with fast start into the
# room reserved for the input's length, which qzenc gives), MP4F and
# Matroska. frames/s of each run; natively with perf, kxav's share of the
# run's CPU samples: kxav holds libavformat's writers, its output and the
# finisher, and no encoder in these runs (the input has no audio), so its
# share is the write path's cost beside the encode.
if echo "$codecs" | grep -q H264; then
  echo
  echo "MP4 write path (H264, the same input and conversion):"
  echo
  printf '| %-28s | %-10s | %-16s |\n' output "qzenc fps" "kxav CPU (perf)"
  printf '|------------------------------|------------|------------------|\n'
  for form in "mkv:-f MKV" "mp4:-f MP4" "mp4:-f MP4 -movflags +faststart" "mp4:-f MP4F"; do
    ext=${form%%:*}
    args=${form#*:}
    # shellcheck disable=SC2086
    t=$(run_qzenc -i "$SRC" -s 1280x720 --vcodec H264 $args -q -o "$TMP/w.$ext" | elapsed)
    share="-"
    if [ "$WINE" = 0 ] && command -v perf >/dev/null 2>&1; then
      # shellcheck disable=SC2086
      if perf record -q -F 2000 -o "$TMP/perf.data" -- "$BIN/qzenc" -y -i "$SRC" -s 1280x720 --vcodec H264 $args \
           -q -o "$TMP/wp.$ext" >/dev/null 2>&1; then
        share=$(perf report -i "$TMP/perf.data" --sort dso --stdio 2>/dev/null | awk '/kxav/ {s += $1} END {printf "%.2f%%", s}')
      fi
    fi
    python3 -c 'import sys; print("| %-28s | %10.1f | %16s |" % (sys.argv[1], int(sys.argv[2]) / float(sys.argv[3]), sys.argv[4]))' \
      "$args" "$FRAMES" "$t" "$share"
  done
fi
