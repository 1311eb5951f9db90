#!/usr/bin/env bash
# Runs each built Windows program once under a private Wine prefix, the way a user meets it.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/test-env.sh
trap test_env_stop EXIT
test_env_start yes yes
shots=$PWD/build/screenshots

shown=0
mic=build/windows/cmd/tolvek-mic/tolvek-mic.exe
if [ -f "$mic" ]; then
  shown=1
  echo
  echo "== tolvek-mic.exe without arguments (not under the service manager):"
  wine "$mic" 2>&1 | tr -d '\r' || true
  echo "== tolvek-mic.exe --console, listed by the Linux usbip client:"
  # The service's port, from its home.
  port=$(sed -n 's/.*kPort\[\] = "\([0-9]*\)";.*/\1/p' cmd/tolvek-mic/address.h)
  wine "$mic" --console >"$TEST_ENV_DIR/mic.log" 2>&1 &
  mic_pid=$!
  for _ in $(seq 1 50); do
    "$(command -v usbip || echo /usr/sbin/usbip)" --tcp-port "$port" list -r 127.0.0.1 >"$TEST_ENV_DIR/list" 2>&1 && break
    sleep 0.2
  done
  cat "$TEST_ENV_DIR/list"
  kill "$mic_pid" 2>/dev/null || true
  wait "$mic_pid" 2>/dev/null || true
fi

desktop=build/windows/desktop/TolvekQor.Desktop.exe
if [ -f "$desktop" ]; then
  shown=1
  echo
  echo "== TolvekQor.Desktop.exe on a private X display, its endpoints the test sinks:"
  mkdir -p "$shots"
  wine "$desktop" >"$TEST_ENV_DIR/desktop.log" 2>&1 &
  desktop_pid=$!
  window=$(timeout 60 xdotool search --sync --onlyvisible --name 'シンプルAIボイスチェンジャー' | head -n 1)
  sleep 1
  import -window "$window" "$shots/desktop-short.png"
  # The advanced button (30, 458, 250 x 34) opens the tall form.
  xdotool mousemove --window "$window" 155 475 click 1
  sleep 1
  import -window "$window" "$shots/desktop-tall.png"
  wine taskkill /im TolvekQor.Desktop.exe >/dev/null 2>&1 || true
  wait "$desktop_pid" || true
  echo "  screenshots: $shots/desktop-short.png, $shots/desktop-tall.png"
fi

routing=build/windows/routing/audio-defaults.exe
if [ -f "$routing" ]; then
  shown=1
  echo
  echo "== audio-defaults.exe without arguments, then --save (Wine has no default-endpoint policy class):"
  wine "$routing" 2>&1 | tr -d '\r' || true
  wine "$routing" --save "$(winepath -w "$TEST_ENV_DIR")\\defaults.ini" 2>&1 | tr -d '\r' || true
fi

if [ "$shown" = 0 ]; then
  echo "No Windows program is built yet."
fi
