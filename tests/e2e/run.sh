#!/usr/bin/env bash
# Runs the end-to-end journeys headless: a virtual X display, then Vitest,
# whose set-up makes the clips and whose journeys each start a fresh local
# cloud, a fresh user profile and the program through WebKitWebDriver.
# Programs come from build/bin unless QUARLO_BIN_DIR names another folder.
# Screenshots of every step land in tests/e2e/results/.
set -euo pipefail
cd "$(dirname "$0")/../.."

export QUARLO_BIN_DIR=$(realpath "${QUARLO_BIN_DIR:-build/bin}")
for program in quarlo quarlo-localcloud; do
  if [[ ! -x $QUARLO_BIN_DIR/$program ]]; then
    echo "$QUARLO_BIN_DIR/$program is missing; build first (make build)" >&2
    exit 1
  fi
done
for tool in xvfb-run xdotool WebKitWebDriver ffmpeg ffprobe espeak-ng; do
  command -v "$tool" >/dev/null || { echo "$tool is missing; run tools/deps.sh" >&2; exit 1; }
done

if [[ -z ${QUARLO_E2E_ON_DISPLAY:-} ]]; then
  export QUARLO_E2E_ON_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" "$0" "$@"
fi

rm -rf tests/e2e/results
mkdir -p tests/e2e/results
exec npx vitest run --config tests/e2e/vitest.config.ts "$@"
