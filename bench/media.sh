#!/usr/bin/env bash
# Generates the benchmark sources once and keeps them in bench/results/media:
# a 30 s and a 10-minute 1080p30 clip with a tone, encoded at a fast preset
# with a keyframe every 2 s, like camera footage. Prints the folder.
set -euo pipefail
cd "$(dirname "$0")"
media=${QUARLO_BENCH_MEDIA:-$PWD/results/media}
mkdir -p "$media"

make_clip() {
  local name=$1 seconds=$2
  [[ -s $media/$name ]] && return 0
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$seconds" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" \
    -c:v libx264 -preset ultrafast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k \
    -movflags +faststart "$media/.$name.part.mp4"
  mv "$media/.$name.part.mp4" "$media/$name"
}

make_clip short-1080p30.mp4 30
make_clip long-1080p30.mp4 600
echo "$media"
