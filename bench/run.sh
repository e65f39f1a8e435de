#!/usr/bin/env bash
# make bench: builds what the suite runs, generates the sources once, then
# prints the table (also bench/results/latest.md).
#   QUARLO_BENCH_BUILD_DIR   build folder (default: build)
#   QUARLO_BENCH_RUNS_SCALE  scales every run count (e.g. 0.3 for a quick try)
#   QUARLO_BENCH_ONLY        comma-separated sections: assets,compiler,cloud,shell,render,smart,quality,look,window,player,proxy,startup
#   QUARLO_BENCH_SMART_LONG  1: the smart render figures on the 10-minute clip (the goal's size) instead of the 30 s one
set -euo pipefail
cd "$(dirname "$0")/.."
export QUARLO_BENCH_BUILD_DIR=${QUARLO_BENCH_BUILD_DIR:-build}

cmake -S . -B "$QUARLO_BENCH_BUILD_DIR" -DQUARLO_BUILD_BENCH=ON >/dev/null
cmake --build "$QUARLO_BENCH_BUILD_DIR" --target quarlo quarlo-cmd quarlo-localcloud quarlo_assets_bench quarlo_webview_reference quarlo-look-stage

echo "generating the sources (once)..." >&2
QUARLO_BENCH_MEDIA=$(bench/media.sh)
export QUARLO_BENCH_MEDIA

exec npx vite-node bench/suite.ts
