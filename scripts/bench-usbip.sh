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

# The first of the given processes that runs in this run's Wine prefix; others may run beside it.
in_this_prefix() {
  local pid
  for pid in "$@"; do
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
      return
    fi
  done
}

wine_server_pid() { in_this_prefix $(pgrep -x wineserver64; pgrep -x wineserver); }
# The Linux process of the server under Wine: the program's own, not the native driver's.
server_pid() { in_this_prefix $(pgrep -f 'usbip_server_timing\.exe'); }

# One shape against a server under Wine: the server prints its address, then its own CPU
# seconds for every line it reads. The driver counts the wake-ups (voluntary context switches, of
# all threads) of the server's process and of Wine's server over the streaming, and shows them in
# that order as watched_wake_ups_per_s.
under_wine() {
  local shape=$1 seconds=$2 address before after server_before server_after wine_server
  coproc SERVER { wine build/windows/internal/usbip/usbip_server_timing.exe serve; }
  read -r address <&"${SERVER[0]}"
  address=${address%$'\r'}
  wine_server=$(wine_server_pid)
  echo >&"${SERVER[1]}"
  read -r server_before <&"${SERVER[0]}"
  before=$(cpu_of "$wine_server")
  build/bench/internal/usbip/usbip_server_timing drive "$address" "$shape" "$(server_pid)" "$wine_server"
  echo >&"${SERVER[1]}"
  read -r server_after <&"${SERVER[0]}"
  after=$(cpu_of "$wine_server")
  exec {SERVER[1]}>&-
  wait "$SERVER_PID" || true
  awk -v s0="${server_before%$'\r'}" -v s1="${server_after%$'\r'}" -v w0="$before" -v w1="$after" -v t="$seconds" \
    'BEGIN { printf "  server_cpu_ms_per_s=%.1f wineserver_cpu_ms_per_s=%.1f\n", 1000 * (s1 - s0) / t, 1000 * (w1 - w0) / t }'
}

# The server process's own wake-ups with no connection: a floor under the figures above.
idle_under_wine() {
  local pid before
  coproc SERVER { wine build/windows/internal/usbip/usbip_server_timing.exe serve; }
  read -r _ <&"${SERVER[0]}"
  pid=$(server_pid)
  before=$(switches_of "$pid")
  sleep 4
  echo "idle_server: wake_ups_per_s=$(( ($(switches_of "$pid") - before) / 4 ))"
  exec {SERVER[1]}>&-
  wait "$SERVER_PID" || true
}

switches_of() { awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s }' /proc/"$1"/task/*/status; }

echo "== Windows build under Wine"
wine build/windows/internal/usbip/usbip_server_timing.exe wake_ups
idle_under_wine
under_wine pacing 16
under_wine two_streams 5
under_wine long_transfers 8
under_wine commands 8
