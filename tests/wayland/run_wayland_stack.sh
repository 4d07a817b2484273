#!/usr/bin/env bash
# Runs a test binary on a headless Wayland desktop with a working screen-cast
# portal. sway refuses to run as root, so the whole desktop and the test run
# as the user nobody; switching to it needs root, without which the test is
# skipped. Debian's xdg-desktop-portal-wlr insists on GPU buffers, so it is
# built once per build tree from Debian's source with a patch that falls back
# to shared memory.
# Usage: run_wayland_stack.sh TEST_BINARY CACHE_DIR [TEST_ARGS...]
# Exit status 77 means skipped.
# HARLUNE_WAYLAND_PROGRAM: a program to copy next to the test, with the
# libraries and data files beside it, for the test to run (as
# HARLUNE_TEST_PROGRAM). HARLUNE_WAYLAND_NEEDS: further Debian packages the
# test needs.
set -u
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
cache=$2
shift 2
user=nobody
group=nogroup

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] ||
  skip "the Wayland desktop runs as the user $user (sway refuses root), and switching users needs root"
id "$user" >/dev/null 2>&1 && getent group "$group" >/dev/null || skip "no user $user or group $group"
[ -r "$binary" ] || fail "no test binary $binary"

packages=(sway pipewire pipewire-bin wireplumber xdg-desktop-portal libglib2.0-bin dbus qt6-wayland util-linux
  dpkg-dev meson ninja-build pkg-config libdrm-dev libinih-dev libgbm-dev libwayland-dev wayland-protocols
  libsystemd-dev libpipewire-0.3-dev)
# shellcheck disable=SC2206
packages+=(${HARLUNE_WAYLAND_NEEDS:-})
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] || skip "packages missing: ${missing[*]} (./test.sh installs them)"

# apt-get source needs a deb-src entry; one for the mirror apt already uses.
add_deb_src() {
  local list=/etc/apt/sources.list.d/harlune-deb-src.sources
  [ -f "$list" ] && return 0
  if grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$list.tmp" && mv "$list.tmp" "$list"
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb[[:space:]]' /etc/apt/sources.list | sed 's/^deb/deb-src/' >"${list%.sources}.list"
  else
    return 1
  fi
}

build_xdpw() {
  local out=$cache/bin
  [ -x "$out/xdg-desktop-portal-wlr" ] && [ -f "$out/wlr.portal" ] && return 0
  echo "building the patched xdg-desktop-portal-wlr in $cache"
  if ! apt-cache showsrc xdg-desktop-portal-wlr 2>/dev/null | grep -q '^Package:'; then
    add_deb_src || skip "no apt source list to derive a deb-src entry from"
    timeout 300 apt-get update -qq || skip "apt-get update failed; the portal's source cannot be fetched"
  fi
  rm -rf "$cache/src"
  mkdir -p "$cache/src"
  (cd "$cache/src" && timeout 300 apt-get source -qq xdg-desktop-portal-wlr >"$cache/src/fetch.log" 2>&1) ||
    skip "apt-get source xdg-desktop-portal-wlr failed: $(tail -3 "$cache/src/fetch.log")"
  local src
  src=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'xdg-desktop-portal-wlr-*' | head -1)
  [ -n "$src" ] || fail "apt-get source unpacked no xdg-desktop-portal-wlr"
  (cd "$src" && patch -p1 --forward -s <"$here/xdpw-shm-only.patch") ||
    fail "the shared-memory patch does not apply to $(basename "$src")"
  (cd "$src" && timeout 300 meson setup build >"$cache/src/meson.log" 2>&1 &&
    timeout 300 ninja -C build >>"$cache/src/meson.log" 2>&1) ||
    fail "building $(basename "$src") failed: $(tail -20 "$cache/src/meson.log")"
  mkdir -p "$out"
  cp "$src/build/xdg-desktop-portal-wlr" "$src/wlr.portal" "$out/" || fail "cannot copy the portal build"
}

mkdir -p "$cache" || fail "cannot create $cache"
exec 9>"$cache/lock"
flock -w 600 9 || fail "another run holds $cache/lock"
t0=$(date +%s%N)
build_xdpw
echo "portal backend ready in $((($(date +%s%N) - t0) / 1000000)) ms"

# Everything the unprivileged user touches lives in one private folder.
work=$(mktemp -d /tmp/harlune-wayland.XXXXXX) || fail "mktemp"
keep_artifacts=${HARLUNE_WAYLAND_ARTIFACTS:-}
cleanup() {
  if [ -n "$keep_artifacts" ]; then
    mkdir -p "$keep_artifacts" && cp -r "$work/logs" "$work/artifacts" "$keep_artifacts/" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work"/{run,home,logs,state,artifacts,portals,config/sway,config/xdg-desktop-portal-wlr}
cp "$binary" "$work/" && cp "$cache/bin/xdg-desktop-portal-wlr" "$work/" && cp "$cache/bin/wlr.portal" "$work/portals/" &&
  cp "$here/sway.config" "$work/config/sway/config" && cp "$here/stack.sh" "$work/" || fail "cannot fill $work"
test_binary=$work/$(basename "$binary")

# The program under test, where the unprivileged user can read it.
program=
if [ -n "${HARLUNE_WAYLAND_PROGRAM:-}" ]; then
  [ -x "$HARLUNE_WAYLAND_PROGRAM" ] || fail "no program $HARLUNE_WAYLAND_PROGRAM"
  from=$(dirname "$HARLUNE_WAYLAND_PROGRAM")
  mkdir -p "$work/program" && cp "$HARLUNE_WAYLAND_PROGRAM" "$work/program/" || fail "cannot copy the program"
  for f in "$from"/libwebling.so* "$from"/connected.wav "$from"/handstrength.rtf "$from"/aosng.dll; do
    [ -e "$f" ] && cp -P "$f" "$work/program/"
  done
  chmod -R a+rX "$work/program"
  program=$work/program/$(basename "$HARLUNE_WAYLAND_PROGRAM")
fi

# Stands in for the user at the desktop's monitor chooser: notes that it was
# asked, then picks the first monitor offered, or none (a cancel) while the
# test's flag file exists.
cat >"$work/chooser.sh" <<EOF
#!/bin/sh
echo asked >>"$work/state/chooser.log"
outputs=\$(cat)
[ -e "$work/state/cancel" ] && exit 0
printf '%s\n' "\$outputs" | head -n 1
EOF
cat >"$work/config/xdg-desktop-portal-wlr/config" <<EOF
[screencast]
chooser_type=dmenu
chooser_cmd=$work/chooser.sh
max_fps=${HARLUNE_XDPW_MAX_FPS:-5}
EOF
# WirePlumber's Bluetooth monitor loads its logind module, which fails where
# no login manager keeps /run/systemd/seats (a container, a chroot, a machine
# whose init is not systemd), and WirePlumber then leaves PipeWire. The screen
# cast needs no Bluetooth.
mkdir -p "$work/config/wireplumber/bluetooth.lua.d"
echo 'bluez_monitor.enabled = false' >"$work/config/wireplumber/bluetooth.lua.d/51-harlune-no-bluetooth.lua"
chmod 755 "$work/chooser.sh" "$work/stack.sh" "$test_binary" "$work/xdg-desktop-portal-wlr"
chmod -R a+rX "$work/config" "$work/portals"
chown -R "$user:$group" "$work"/{run,home,logs,state,artifacts}
chmod 700 "$work/run"

# A sanitizer build keeps its options; leak suppressions gain those for the
# Wayland client library, in a copy the unprivileged user can read.
sanitizer_env=()
for v in ASAN_OPTIONS UBSAN_OPTIONS; do
  [ -n "${!v:-}" ] && sanitizer_env+=("$v=${!v}")
done
if [ -n "${LSAN_OPTIONS:-}" ]; then
  supp=$(printf '%s\n' "$LSAN_OPTIONS" | tr ':' '\n' | sed -n 's/^suppressions=//p' | tail -1)
  { [ -n "$supp" ] && cat "$supp"; cat "$here/lsan-wayland.supp"; } >"$work/lsan.supp"
  chmod 644 "$work/lsan.supp"
  lsan=$(printf '%s\n' "$LSAN_OPTIONS" | tr ':' '\n' | grep -v '^suppressions=' | paste -sd:)
  sanitizer_env+=("LSAN_OPTIONS=${lsan:+$lsan:}suppressions=$work/lsan.supp")
fi

# Qt's Wayland client brings up EGL, and without a GPU Mesa's libEGL loads its
# software driver; at exit EGL is torn down and the driver unloaded again.
# Blocks that only the driver's own data still pointed to then look leaked,
# from code that is no longer mapped, which no suppression can name (LeakSanitizer
# prints "<unknown module>" or a wrong one). A sanitizer build therefore keeps the
# driver loaded by preloading it for the test and the programs it starts, behind
# the sanitizer runtime, which must come first; anything still unreferenced at
# exit is then a real leak with a module to name.
preload=
if asan=$(ldd "$binary" 2>/dev/null | awk '$1 ~ /^libasan\.so/ { print $3; exit }') && [ -n "$asan" ]; then
  preload=$asan
  driver=$(dpkg -L libgl1-mesa-dri 2>/dev/null | grep -m1 '/dri/swrast_dri\.so$')
  [ -n "$driver" ] && [ -r "$driver" ] && preload=$preload:$driver
fi

set +e
timeout -k 10 "${HARLUNE_WAYLAND_TIMEOUT:-300}" \
  setpriv --reuid="$user" --regid="$group" --clear-groups -- \
  env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/home/share" \
  XDG_STATE_HOME="$work/home/state" XDG_CACHE_HOME="$work/home/cache" \
  XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland XDG_DESKTOP_PORTAL_DIR="$work/portals" \
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman XDPW_PERSIST_MODE=permanent \
  QT_QPA_PLATFORM=wayland QT_ASSUME_STDERR_HAS_CONSOLE=1 \
  HARLUNE_TEST_CHOOSER_LOG="$work/state/chooser.log" HARLUNE_TEST_CHOOSER_CANCEL="$work/state/cancel" \
  HARLUNE_TEST_ARTIFACTS="$work/artifacts" HARLUNE_TEST_PROGRAM="$program" HARLUNE_TEST_PRELOAD="$preload" \
  "${sanitizer_env[@]}" \
  dbus-run-session -- "$work/stack.sh" "$work" "$test_binary" "$@"
rc=$?

if [ $rc -ne 0 ]; then
  [ $rc -eq 124 ] && echo "the whole run did not finish in time" >&2
  for log in "$work"/logs/*.log; do
    [ -f "$log" ] || continue
    echo "----- last lines of $(basename "$log")"
    tail -25 "$log"
  done
fi
# Whatever this run started (known by its private runtime folder) must be
# gone with the stack; a leftover is a fault, and is stopped here.
left=()
for pid in $(pgrep -u "$user" 2>/dev/null); do
  if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$work/run"; then
    left+=("$pid")
  fi
done
if [ ${#left[@]} -gt 0 ]; then
  echo "processes left behind:" >&2
  ps -o pid=,args= -p "${left[@]}" >&2
  kill -KILL "${left[@]}" 2>/dev/null
  [ $rc -eq 0 ] && rc=1
fi
exit $rc
