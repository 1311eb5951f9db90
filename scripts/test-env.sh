# Sourced by the test runner: a private Wine prefix, and PulseAudio and Xvfb when the tests
# of this run need them. Everything lives in one temporary folder and is ended by pid.

test_env_start() {
  local need_pulse=$1 need_display=$2
  TEST_ENV_DIR=$(mktemp -d /tmp/tolvek-test.XXXXXX)
  TEST_ENV_PIDS=()

  if [ "$need_display" = yes ]; then
    Xvfb -displayfd 3 -screen 0 1280x1100x24 -nolisten tcp 3>"$TEST_ENV_DIR/display" \
      >"$TEST_ENV_DIR/xvfb.log" 2>&1 &
    TEST_ENV_PIDS+=($!)
    wait_for "Xvfb" test -s "$TEST_ENV_DIR/display"
    export DISPLAY=":$(cat "$TEST_ENV_DIR/display")"
  else
    unset DISPLAY
  fi

  if [ "$need_pulse" = yes ]; then
    export XDG_RUNTIME_DIR="$TEST_ENV_DIR/xdg" PULSE_RUNTIME_PATH="$TEST_ENV_DIR/xdg/pulse"
    export PULSE_STATE_PATH="$TEST_ENV_DIR/pulse-state" PULSE_COOKIE="$TEST_ENV_DIR/pulse-cookie"
    mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
    chmod 700 "$XDG_RUNTIME_DIR"
    pulseaudio --daemonize=no --system=false --exit-idle-time=-1 -n \
      --load="module-native-protocol-unix auth-anonymous=1" \
      --log-target="file:$TEST_ENV_DIR/pulse.log" >/dev/null 2>&1 &
    TEST_ENV_PIDS+=($!)
    wait_for "PulseAudio" pactl info
    make_sink tq_a "TolvekQor Test A"
    make_sink tq_b "TolvekQor Test B"
    make_sink tq_virtual "トルベぽこ マイク"
    export TOLVEK_TEST_SINK_A=tq_a TOLVEK_TEST_SINK_B=tq_b TOLVEK_TEST_SINK_VIRTUAL=tq_virtual
  fi

  export WINEPREFIX="$TEST_ENV_DIR/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  logged "making the Wine prefix" wineboot -i
  # The service manager of the first session keeps its database locked: let that session end,
  # then keep a fresh server up for the whole run.
  logged "ending Wine's first session" wineserver -w
  logged "starting the Wine server" wineserver -p
  # The first process of a session starts Wine's own services; let that finish before
  # the tests start many processes at once.
  logged "starting Wine's own services" wine cmd.exe /c exit
  if [ "$need_display" = yes ]; then
    # Wine does not fall back from a face it lacks: without this every Japanese text of the
    # window (face "Yu Gothic UI") draws as boxes.
    logged "adding a substitute for the window's font" wine reg add \
      'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
      /v "Yu Gothic UI" /d IPAPGothic /f /reg:64
  fi
}

# Runs a step of the set-up with its output in the run's folder; shows that output when it fails.
logged() {
  local what=$1
  shift
  local log="$TEST_ENV_DIR/setup.log"
  "$@" >>"$log" 2>&1 && return 0
  local code=$?
  echo "test environment: $what failed (exit code $code):" >&2
  tail -n 20 "$log" >&2
  return "$code"
}

test_env_stop() {
  [ -n "${TEST_ENV_DIR:-}" ] || return 0
  wineserver -k 2>/dev/null || true
  local pid
  for pid in "${TEST_ENV_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$TEST_ENV_DIR"
  TEST_ENV_DIR=
}

make_sink() {
  pactl load-module module-null-sink "sink_name=$1" "sink_properties='device.description=\"$2\"'" \
    rate=48000 >/dev/null
}

wait_for() {
  local what=$1
  shift
  local i
  for i in $(seq 1 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "test environment: $what did not come up" >&2
  return 1
}
