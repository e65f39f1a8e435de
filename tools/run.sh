#!/usr/bin/env bash
# Starts the local cloud (unless one already answers) and the program.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/bin/quarlo "$@"
