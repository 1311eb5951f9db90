#!/usr/bin/env bash
# Runs each fuzz target for a bounded time (seconds, default 60); exit 0 means nothing found.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
FUZZ_OUT="$PWD/build/fuzz" sh internal/usbip/fuzz/run.sh "$seconds" 2>&1 | tail -n 20
