#!/usr/bin/env bash
# The first run: installs what is missing, builds both trees (into
# dist/win32 and dist/linux), then runs the sample host qzenc of the 32-bit
# build under wine on a generated ten-second clip (640x480 at 29.97 fps,
# 48 kHz stereo): a letterboxed 16:9 AVI at 352x288, 25 fps, 44.1 kHz, a
# YUV4MPEG2 file and a WAVE file of the same conversion, and the same clip
# compressed: H.264/AAC in MP4 and VP9/Opus in WebM, into out/. Prints
# ffprobe's view of each.
set -euo pipefail
VEXA_ROOT="$(cd "$(dirname "$0")" && pwd)"
cd "$VEXA_ROOT"
scripts/install-deps.sh
scripts/build.sh
. scripts/wine-env.sh
vexa_wine_start
trap vexa_wine_stop EXIT

QZENC=dist/win32/qzenc.exe
mkdir -p out
rm -f out/demo.*
echo
echo "=== wine $QZENC --list ==="
wine "$QZENC" --list
clip=(--test --test-size 640x480 --test-fps 29.97 --test-rate 48000 --test-channels 2 --duration 10)
target=(-s 352x288 -r 25 --aspect 16:9 --ar 44100)
for ext in avi y4m wav mp4 webm; do
  echo
  echo "=== wine $QZENC ${clip[*]} ${target[*]} -o out/demo.$ext ==="
  wine "$QZENC" "${clip[@]}" "${target[@]}" -o "out/demo.$ext"
done
for ext in avi y4m wav mp4 webm; do
  echo
  echo "=== ffprobe out/demo.$ext ==="
  ffprobe -hide_banner "out/demo.$ext" 2>&1
  ffprobe -v error -show_entries stream=codec_name,codec_tag_string,width,height,r_frame_rate,nb_frames,sample_rate,channels:format=duration,size \
          -of default=noprint_wrappers=1 "out/demo.$ext"
done
