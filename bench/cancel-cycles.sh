#!/usr/bin/env bash
# Starts and cancels a render 100 times in a row through quarlo-cmd, then
# checks that no FFmpeg child or zombie is left and that quarlo-cmd holds no
# more open descriptors than after the first cycle.
# Usage: bench/cancel-cycles.sh [build-dir] [cycles]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
cycles=${2:-100}
cmd="$build_dir/bin/quarlo-cmd"
[[ -x $cmd ]] || { echo "no $cmd: build first" >&2; exit 2; }

workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
to_cmd="$workdir/to-cmd"
from_cmd="$workdir/from-cmd"
mkfifo "$to_cmd" "$from_cmd"

"$cmd" <"$to_cmd" >"$from_cmd" &
cmd_pid=$!
exec 3>"$to_cmd" 4<"$from_cmd"

request() { printf '%s\n' "$1" >&3; }
# Reads lines until one matches; fails after 30 s without it.
await() {
  local line
  while IFS= read -r -t 30 line <&4; do
    [[ $line == *"$1"* ]] && return 0
  done
  echo "timed out waiting for $1" >&2
  return 1
}
fd_count() { ls "/proc/$cmd_pid/fd" | wc -l; }
children() { ps -o pid=,stat=,comm= --ppid "$cmd_pid" || true; }

render='{"command":"run_plan","args":{"args":["-hide_banner","-nostdin","-re","-f","lavfi","-i","testsrc2=size=160x120:rate=25","-progress","pipe:1","-f","null","-"],"totalMs":60000}}'

first_fds=0
max_fds=0
start=$SECONDS
for ((i = 1; i <= cycles; i++)); do
  request "$render"
  await '"reply":null'
  # Cancel only once FFmpeg runs: its first progress report says it does.
  await '"event":"render-progress"'
  request '{"command":"cancel_render"}'
  await '"event":"render-error"'
  fds=$(fd_count)
  ((i == 1)) && first_fds=$fds
  ((fds > max_fds)) && max_fds=$fds
done
elapsed=$((SECONDS - start))

left=$(children)
final_fds=$(fd_count)
exec 3>&-
wait "$cmd_pid"
exec 4<&-

echo "cycles: $cycles in ${elapsed}s"
echo "open descriptors of quarlo-cmd: after first cycle $first_fds, highest $max_fds, at the end $final_fds"
if [[ -n $left ]]; then
  echo "children left:"; echo "$left"
  exit 1
fi
echo "children left: none (no FFmpeg, no zombie)"
if ((max_fds > first_fds)); then echo "open descriptors grew"; exit 1; fi
echo "open descriptors: no growth"
