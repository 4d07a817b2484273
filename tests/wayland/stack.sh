#!/usr/bin/env bash
# Runs inside dbus-run-session as the unprivileged test user: brings up a
# headless sway, PipeWire, WirePlumber, the patched xdg-desktop-portal-wlr and
# xdg-desktop-portal, runs the test command, then stops everything it started.
# Usage: stack.sh WORK_DIR TEST_COMMAND...
set -u
work=$1
shift
logs=$work/logs
run=$XDG_RUNTIME_DIR
step_limit=${HARLUNE_STACK_STEP_SECONDS:-15}
test_limit=${HARLUNE_STACK_TEST_SECONDS:-180}
pids=()
names=()

now_ms() { echo $(($(date +%s%N) / 1000000)); }

stop_all() {
  local t0 i pid
  t0=$(now_ms)
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    for _ in $(seq 1 40); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "stack: ${names[i]} ignored SIGTERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null
    fi
  done
  wait 2>/dev/null
  echo "stack: torn down in $(($(now_ms) - t0)) ms"
}
trap stop_all EXIT
trap 'exit 143' TERM INT

start() { # NAME COMMAND...
  local name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
}

# Polls CHECK every 0.1 s for at most step_limit seconds.
wait_for() { # WHAT CHECK...
  local what=$1 i
  shift
  for ((i = 0; i < step_limit * 10; i++)); do
    "$@" >/dev/null && return 0
    # A helper that died will never come up.
    local j
    for ((j = 0; j < ${#pids[@]}; j++)); do
      if ! kill -0 "${pids[j]}" 2>/dev/null; then
        echo "stack: ${names[j]} exited while waiting for $what" >&2
        return 1
      fi
    done
    sleep 0.1
  done
  echo "stack: $what not there after ${step_limit} s" >&2
  return 1
}

wayland_socket() {
  local s
  for s in "$run"/wayland-*; do
    case $s in *.lock) continue ;; esac
    [ -S "$s" ] && basename "$s" && return 0
  done
  return 1
}
sway_socket() {
  local s
  for s in "$run"/sway-ipc.*.sock; do
    [ -S "$s" ] && echo "$s" && return 0
  done
  return 1
}
has_owner() {
  timeout 5 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
wireplumber_joined() {
  timeout 5 pw-cli ls Client 2>/dev/null | grep -qi wireplumber
}

t0=$(now_ms)
start sway env -u WAYLAND_DISPLAY -u DISPLAY sway -c "$work/config/sway/config"
wait_for "the Wayland socket" wayland_socket || exit 1
WAYLAND_DISPLAY=$(wayland_socket)
export WAYLAND_DISPLAY
wait_for "sway's IPC socket" sway_socket || exit 1
HARLUNE_TEST_SWAYSOCK=$(sway_socket)
export HARLUNE_TEST_SWAYSOCK
start pipewire pipewire
wait_for "PipeWire's socket" test -S "$run/pipewire-0" || exit 1
start wireplumber wireplumber
wait_for "WirePlumber" wireplumber_joined || exit 1
# Both portals are started directly: waiting for bus activation once stalled.
start xdpw "$work/xdg-desktop-portal-wlr" -l DEBUG
wait_for "xdg-desktop-portal-wlr on the bus" has_owner org.freedesktop.impl.portal.desktop.wlr || exit 1
start portal /usr/libexec/xdg-desktop-portal -v
wait_for "xdg-desktop-portal on the bus" has_owner org.freedesktop.portal.Desktop || exit 1
echo "stack: up in $(($(now_ms) - t0)) ms ($WAYLAND_DISPLAY)"

t1=$(now_ms)
# Only the test and what it starts get the preload (see run_wayland_stack.sh);
# the desktop's own programs are not built with a sanitizer.
if [ -n "${HARLUNE_TEST_PRELOAD:-}" ]; then
  timeout -k 5 "$test_limit" env LD_PRELOAD="$HARLUNE_TEST_PRELOAD" "$@"
else
  timeout -k 5 "$test_limit" "$@"
fi
rc=$?
echo "stack: test ran $(($(now_ms) - t1)) ms, exit status $rc"
[ $rc -eq 124 ] && echo "stack: the test did not finish within $test_limit s" >&2
exit $rc
