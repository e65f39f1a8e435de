#!/usr/bin/env bash
# Starts the built program as a desktop launcher would: with no service
# settings it starts (or reuses) its own local services, the quarlo-localcloud
# beside it in build/bin, with the data in ~/.local/share/quarlo-localcloud.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/bin/quarlo "$@"
