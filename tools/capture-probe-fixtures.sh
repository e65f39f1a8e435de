#!/usr/bin/env bash
# Regenerates page/bridge/fixtures/*.json: FFprobe's answer, with the exact
# arguments import_media uses, for each clip make-media-variants.sh writes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$root/tools/make-media-variants.sh" "$work"
cd "$work"
for file in *; do
  # Run beside the file so the recorded file name carries no folder.
  ffprobe -v quiet -print_format json -show_format -show_streams "$file" >"$root/page/bridge/fixtures/${file%.*}.json"
done
