#!/usr/bin/env bash
# Runs portmap_panel_test in the host namespace of netns_router.sh behind a
# miniupnpd that declares a public outer address, then checks that the router
# forwards nothing once the test's window is gone.
#   portmap_panel.sh TEST_BINARY
set -u
bin=$1
. "$(dirname "$0")/netns_router.sh"

netns_require
[ -x "$bin" ] || { echo "no test binary at $bin"; exit 1; }

runner=""
netns_cleanup_extra() {
    [ -n "$runner" ] && kill -TERM "$runner" 2>/dev/null && wait "$runner" 2>/dev/null
}
netns_create

started=$SECONDS
start_router upnp yes "ext_ip=1.2.3.4" || exit 1
mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
# in the background, so that a signal to this script is handled at once
HARLUNE_PORTMAP_ROUTER=upnp XDG_RUNTIME_DIR="$work/runtime" \
    timeout -k 5 60 ip netns exec "$host" "$bin" --gtest_brief=0 &
runner=$!
wait "$runner"
status=$?
runner=""
if [ "$status" -ne 0 ]; then
    echo "--- miniupnpd log"
    tail -40 "$work/upnp.log"
elif ip netns exec "$router" nft list ruleset 2>/dev/null | grep -qE 'dnat.*192\.0\.2\.10:4555'; then
    echo "FAILED: the router still forwards port 4555 after the window closed:"
    ip netns exec "$router" nft list ruleset | grep -E 'dnat.*4555'
    status=1
fi
stop_daemon
echo "=== took $((SECONDS - started)) s"
exit $status
