#!/usr/bin/env bash
# Runs every libFuzzer target built by the fuzz preset for a while each.
# Usage: tools/fuzz.sh [seconds per fuzzer, default 30]
# FUZZ_BUILD_DIR selects another build directory than build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
work_dir=$(mktemp -d)
trap 'rm -rf "$work_dir"' EXIT

shopt -s nullglob
fuzzers=("$build_dir"/bin/*_fuzzer)
if ((${#fuzzers[@]} == 0)); then
  echo "no fuzzers in $build_dir/bin; build them first: cmake --preset fuzz && cmake --build --preset fuzz" >&2
  exit 1
fi

status=0
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  seeds=native/fuzz/corpus/${name%_fuzzer}
  [[ -d $seeds ]] || seeds=localcloud/fuzz/corpus/${name%_fuzzer}
  corpus=$work_dir/$name
  mkdir -p "$corpus" "$build_dir/fuzz-artifacts"
  echo "=== $name (${seconds}s) ==="
  # New inputs go to the scratch corpus; the seeds in the tree stay as they are.
  if ! "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build_dir/fuzz-artifacts/$name-" "$corpus" $([[ -d $seeds ]] && echo "$seeds"); then
    echo "$name found a failure; the input is in $build_dir/fuzz-artifacts/" >&2
    status=1
  fi
done
exit $status
