#!/usr/bin/env bash
# Runs a command inside a private desktop: an X server (Xvfb) on a free display, the openbox
# window manager, a session bus and a PulseAudio server with a null sink. Everything is stopped
# afterwards, and the exit code is the command's.
#
#   scripts/test-bed.sh <command> [arguments...]
#
# Exported for the command: DISPLAY, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER (the sound server's
# socket, so that a test that points XDG_RUNTIME_DIR elsewhere still finds it) and
# SORVEL_TEST_BED=1 (and NO_AT_BRIDGE=1).
set -uo pipefail

wait_for() {  # wait_for <tries of 50 ms> <command...>
  local tries="$1"; shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

if [ "${1:-}" = "--inside" ]; then
  # Second half, inside the session bus: window manager and sound server, then the command.
  shift
  bed="$1"; shift
  openbox --sm-disable >"$bed/openbox.log" 2>&1 &
  wm=$!
  mkdir -p "$bed/pulse"
  # Its cookie and state go to the bed, not to the user's folders.
  HOME="$bed" XDG_CONFIG_HOME="$bed/config" XDG_STATE_HOME="$bed/state" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --load="module-native-protocol-unix socket=$bed/pulse/native auth-anonymous=1" \
    --load="module-null-sink sink_name=sorvel_null" \
    >"$bed/pulseaudio.log" 2>&1 &
  pa=$!
  export PULSE_SERVER="unix:$bed/pulse/native"
  wait_for 200 wmctrl -m || { echo "test-bed : openbox ne démarre pas" >&2; cat "$bed/openbox.log" >&2; }
  wait_for 200 pactl info || { echo "test-bed : pulseaudio ne démarre pas" >&2; cat "$bed/pulseaudio.log" >&2; }
  export SORVEL_TEST_BED=1
  # No accessibility bus: nothing here reads it, and starting its registry on a loaded machine
  # can hold a program up for minutes.
  export NO_AT_BRIDGE=1
  "$@"
  status=$?
  kill "$wm" "$pa" 2>/dev/null
  wait "$wm" "$pa" 2>/dev/null
  exit "$status"
fi

[ $# -gt 0 ] || { echo "usage : test-bed.sh <commande> [arguments...]" >&2; exit 2; }

bed="$(mktemp -d /tmp/sorvel-bed-XXXXXX)"
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  rm -rf "$bed"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display itself and writes its number on descriptor 3.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$bed/display" 2>"$bed/xvfb.log" &
xvfb=$!
if ! wait_for 200 test -s "$bed/display"; then
  echo "test-bed : Xvfb ne démarre pas" >&2
  cat "$bed/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '\n' <"$bed/display")"
wait_for 200 xdpyinfo || { echo "test-bed : l'affichage $DISPLAY ne répond pas" >&2; exit 1; }

dbus-run-session -- bash "${BASH_SOURCE[0]}" --inside "$bed" "$@" 2> >(grep -v "Failed to set fd limit" >&2)
exit $?
