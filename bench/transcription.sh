#!/usr/bin/env bash
# Word error rate and speed of the local cloud's offline transcription on the
# pocketsphinx test recordings (real read speech with reference texts).
# Starts a private quarlo-localcloud, uploads each recording as the editor
# does (16 kHz mono MP3), scores the words with SCTK's sclite and prints
#   transcription: WER <percent> (<errors>/<reference words>), RTF <seconds per second of audio>
# A measurement, not a pass/fail check.
set -euo pipefail
cd "$(dirname "$0")/.."

cloud=${QUARLO_LOCALCLOUD_BIN:-build/bin/quarlo-localcloud}
data=${QUARLO_POCKETSPHINX_TEST_DATA:-/usr/share/pocketsphinx/test/data}/librivox
sclite=${SCLITE:-/usr/lib/sctk/bin/sclite}
work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

json_field() { node -e 'const v = JSON.parse(require("fs").readFileSync(0, "utf8"))[process.argv[1]]; process.stdout.write(String(v));' "$1"; }

port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
config=$("$cloud" --port "$port" --data-dir "$work/data" --print-config)
url=$(json_field backendUrl <<<"$config")
key=$(json_field backendPublicKey <<<"$config")
"$cloud" --port "$port" --data-dir "$work/data" 2>/dev/null &
server_pid=$!
for _ in $(seq 1 100); do curl -fs "$url/health" >/dev/null && break; sleep 0.1; done

token=$(curl -fs -X POST "$url/auth/v1/signup" -H "apikey: $key" -H 'content-type: application/json' \
  -d '{"email":"bench@example.com","password":"bench-password"}' | json_field access_token)

# Warm the recogniser once so model loading is not counted as recognition time.
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i anullsrc=r=16000:cl=mono -t 1 -c:a libmp3lame "$work/warm.mp3"
curl -fs -X POST "$url/api/transcribe" -H "authorization: Bearer $token" -F "audio=@$work/warm.mp3" -F mediaId=warm >/dev/null

: >"$work/ref.trn"
: >"$work/hyp.trn"
audio_seconds=0
busy_seconds=0
while read -r line; do
  id=${line##*(}; id=${id%)}
  text=$(sed -e 's/([^)]*)$//' -e 's/<[^>]*>//g' -e 's/  */ /g' -e 's/^ //' -e 's/ $//' <<<"$line")
  ffmpeg -hide_banner -loglevel error -nostdin -i "$data/$id.wav" -ac 1 -ar 16000 -c:a libmp3lame -b:a 64k "$work/$id.mp3"
  seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$data/$id.wav")
  start=$(date +%s.%N)
  words=$(curl -fs -X POST "$url/api/transcribe" -H "authorization: Bearer $token" \
    -F "audio=@$work/$id.mp3;type=audio/mpeg" -F "mediaId=$id" |
    node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(0, "utf8")).words.map((w) => w.text).join(" "))')
  end=$(date +%s.%N)
  audio_seconds=$(awk -v a="$audio_seconds" -v b="$seconds" 'BEGIN { print a + b }')
  busy_seconds=$(awk -v a="$busy_seconds" -v s="$start" -v e="$end" 'BEGIN { print a + e - s }')
  echo "$text ($id)" >>"$work/ref.trn"
  echo "$words ($id)" >>"$work/hyp.trn"
done <"$data/transcription"

"$sclite" -r "$work/ref.trn" trn -h "$work/hyp.trn" trn -i rm -o sum stdout >"$work/score.txt"
# The Sum/Avg row: | Sum/Avg | #Snt #Wrd | Corr Sub Del Ins Err S.Err |
read -r words_total err_pct <<<"$(awk -F'|' '/Sum\/Avg/ { split($3, a, " "); split($4, b, " "); print a[2], b[5] }' "$work/score.txt")"
rtf=$(awk -v b="$busy_seconds" -v a="$audio_seconds" 'BEGIN { printf "%.2f", b / a }')
echo "transcription: WER ${err_pct}% over ${words_total} reference words, RTF ${rtf} (${busy_seconds%.*} s for ${audio_seconds} s of audio)"
