#!/usr/bin/env bash
# Writes small test clips into DIR: one plain clip and the same picture in
# the shapes real files come in (rotation metadata, non-square pixels, a
# start offset, a longer second audio track, cover art, audio only, a still
# image, a tiny clip, a file cut short after its index, 10-bit HDR10).
# Usage: make-media-variants.sh DIR [NAME...]   (no names: all of them)
set -euo pipefail
dir=$1
shift
mkdir -p "$dir"
cd "$dir"
ff() { ffmpeg -hide_banner -nostdin -y -loglevel error "$@"; }

# 16:9 picture so the non-square variant can show the same image.
picture='testsrc2=size=384x216:rate=30:duration=3'
tone='sine=frequency=440:sample_rate=48000:duration=3'
x264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p)

make_plain() { ff -f lavfi -i "$picture" -f lavfi -i "$tone" "${x264[@]}" -c:a aac -shortest plain.mp4; }
need_plain() { [[ -f plain.mp4 ]] || make_plain; }

# Stored turned a quarter right, displayed upright through the display matrix.
make_rotated() {
  ff -f lavfi -i "$picture" -f lavfi -i "$tone" -vf transpose=clock "${x264[@]}" -c:a aac -shortest turned.mp4
  ff -i turned.mp4 -c copy -metadata:s:v:0 rotate=90 rotated.mp4
  rm turned.mp4
}
# PAL widescreen: 720 × 576 stored, 64:45 pixels, 1024 × 576 on screen.
make_anamorphic() {
  ff -f lavfi -i "$picture" -f lavfi -i "$tone" -vf scale=720:576,setsar=64/45 "${x264[@]}" -c:a aac -shortest anamorphic.mp4
}
# Timestamps start at 10 s; the container's duration counts from 0.
make_offset() { need_plain; ff -i plain.mp4 -c copy -output_ts_offset 10 offset.mp4; }
# A second audio track runs 5 s past the 3 s picture.
make_dual_audio() {
  ff -f lavfi -i "$picture" -f lavfi -i "$tone" -f lavfi -i 'sine=frequency=880:sample_rate=48000:duration=8' \
    -map 0:v -map 1:a -map 2:a "${x264[@]}" -c:a aac dual-audio.mp4
}
make_still() { ff -f lavfi -i "$picture" -frames:v 1 still.png; }
make_cover_art() {
  need_still
  ff -f lavfi -i "$tone" -i still.png -map 0:a -map 1:v -c:a libmp3lame -b:a 96k -c:v png \
    -disposition:v attached_pic -id3v2_version 3 cover-art.mp3
}
need_still() { [[ -f still.png ]] || make_still; }
make_audio_only() { ff -f lavfi -i "$tone" -c:a aac audio-only.m4a; }
make_tiny() { ff -f lavfi -i "$picture" -f lavfi -i "$tone" -t 0.2 "${x264[@]}" -c:a aac tiny.mp4; }
# Index at the front, then only 40 % of the media data.
make_truncated() {
  need_plain
  ff -i plain.mp4 -c copy -movflags +faststart whole.mp4
  head -c $(($(stat -c %s whole.mp4) * 2 / 5)) whole.mp4 >truncated.mp4
  rm whole.mp4
}
# The plain picture converted to BT.2020 PQ (SDR white at 203 cd/m²), 10-bit HEVC.
make_hdr10() {
  ff -f lavfi -i "$picture" -f lavfi -i "$tone" -shortest \
    -vf 'setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv,zscale=t=linear,format=gbrpf32le,zscale=p=bt2020:t=smpte2084:m=bt2020nc:r=tv:npl=203,format=yuv420p10le' \
    -c:v libx265 -preset ultrafast -crf 12 -x265-params log-level=error -tag:v hvc1 \
    -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -c:a aac hdr10.mp4
}

# Matroska keeps stream lengths in tags.
make_matroska() { need_plain; ff -i plain.mp4 -c copy matroska.mkv; }

names=("$@")
[[ ${#names[@]} -gt 0 ]] || names=(plain rotated anamorphic offset dual-audio cover-art audio-only still tiny truncated hdr10 matroska)
for name in "${names[@]}"; do "make_${name//-/_}"; done
