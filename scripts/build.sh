#!/usr/bin/env bash
# Builds the Windows programs (and the native build of the portable code), then shows
# each built program running under Wine where this machine can.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
for preset in windows native; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

echo
echo "Windows programs:"
find build/windows -maxdepth 3 -name '*.exe' \
  \( -name 'TolvekQor.Desktop.exe' -o -name 'tolvek-mic.exe' -o -name 'audio-defaults.exe' \) \
  -printf '  %p (%s bytes)\n'

bash scripts/demo.sh
