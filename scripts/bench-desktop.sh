#!/usr/bin/env bash
# Times the desktop program under Wine on a private X display with the PulseAudio test sinks:
# start-up beside an empty window program, poll ticks while a bypass run streams, and the
# program's private memory after start and after a minute of streaming.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TOLVEK_BENCH_BUILD:-build/windows}
cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target desktop_bench

source scripts/test-env.sh
trap test_env_stop EXIT
test_env_start yes yes

wine "$build/desktop/desktop_bench.exe" 2>&1 | tr -d '\r'
