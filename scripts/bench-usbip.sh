#!/usr/bin/env bash
# Measures the USB/IP server's pacing and CPU time: natively (Google Benchmark), then the Windows
# build under Wine driven by a native client, so that the client's own cost under Wine stays out
# of the figures. Under Wine the CPU time of Wine's server process is shown beside the server's.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" --target usbip_server_benchmark usbip_server_timing
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" --target usbip_server_timing

echo "== native"
build/bench/internal/usbip/usbip_server_benchmark

source scripts/test-env.sh
trap test_env_stop EXIT
test_env_start no no

cpu_of() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$1/stat"; }

# The Wine server of this run's prefix; others may run beside it.
wine_server_pid() {
  local pid
  for pid in $(pgrep -x wineserver64; pgrep -x wineserver); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
      return
    fi
  done
}

# One shape against a server under Wine: the server prints its address, then its own CPU
# seconds for every line it reads.
under_wine() {
  local shape=$1 seconds=$2 address before after server_before server_after wine_server
  coproc SERVER { wine build/windows/internal/usbip/usbip_server_timing.exe serve; }
  read -r address <&"${SERVER[0]}"
  address=${address%$'\r'}
  wine_server=$(wine_server_pid)
  echo >&"${SERVER[1]}"
  read -r server_before <&"${SERVER[0]}"
  before=$(cpu_of "$wine_server")
  build/bench/internal/usbip/usbip_server_timing drive "$address" "$shape"
  echo >&"${SERVER[1]}"
  read -r server_after <&"${SERVER[0]}"
  after=$(cpu_of "$wine_server")
  exec {SERVER[1]}>&-
  wait "$SERVER_PID" || true
  awk -v s0="${server_before%$'\r'}" -v s1="${server_after%$'\r'}" -v w0="$before" -v w1="$after" -v t="$seconds" \
    'BEGIN { printf "  server_cpu_ms_per_s=%.1f wineserver_cpu_ms_per_s=%.1f\n", 1000 * (s1 - s0) / t, 1000 * (w1 - w0) / t }'
}

echo "== Windows build under Wine"
wine build/windows/internal/usbip/usbip_server_timing.exe wake_ups
under_wine pacing 16
under_wine two_streams 5
