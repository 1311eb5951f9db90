#!/bin/sh
# Builds the wire-format fuzzer with clang (Debian: clang-14, libclang-rt-14-dev)
# and runs it for a bounded time, seeded with valid messages.
# Usage: internal/usbip/fuzz/run.sh [seconds]   (default 60; exit 0 = no finding)
# Output and the growing corpus go to $FUZZ_OUT (default build/fuzz).
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${FUZZ_OUT:-$root/build/fuzz}
seconds=${1:-60}
mkdir -p "$out/corpus"
${CXX_FUZZ:-clang++} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root" -o "$out/wire_fuzzer" \
  "$root/internal/usbip/fuzz/wire_fuzzer.cpp" "$root/internal/usbip/protocol.cpp" \
  "$root/internal/usbip/stream.cpp" "$root/internal/uac1/device.cpp" \
  "$root/internal/uac1/descriptors.cpp" "$root/internal/audio/ring.cpp"
cd "$out"
exec ./wire_fuzzer -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
  corpus "$root/internal/usbip/fuzz/seeds"
