#!/usr/bin/env bash
# Builds everything and runs every test: native (sanitizers), ThreadSanitizer, Windows under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

for preset in native native-tsan windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

source scripts/test-env.sh
labelled() { ctest --preset windows -N -L "$1" 2>/dev/null | grep -q 'Total Tests: [1-9]' && echo yes || echo no; }
trap test_env_stop EXIT
test_env_start "$(labelled pulse)" "$(labelled display)"

logs=$(mktemp -d)
status=0
ctest --preset native -j "$jobs" | tee "$logs/native" || status=1
ctest --preset native-tsan -j "$jobs" --no-tests=ignore | tee "$logs/tsan" || status=1
# One test at a time under Wine: its single server process makes parallel tests contend, and
# a loaded Wine session now and then loses a process start or exit (a test then runs again).
ctest --preset windows --repeat until-pass:2 | tee "$logs/windows" || status=1
bash scripts/fuzz.sh || status=1

# One closing line over the three runs: "N passed, N failed".
cat "$logs"/* | awk '/tests passed, [0-9]+ tests failed out of/ { failed += $4; total += $9 }
  END { printf "all runs: %d passed, %d failed\n", total - failed, failed }'
rm -rf "$logs"
exit $status
