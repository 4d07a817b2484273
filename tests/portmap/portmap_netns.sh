#!/usr/bin/env bash
# Runs portmap_netns_test against miniupnpd in three throw-away network
# namespaces (netns_router.sh), once per router set-up: UPnP and NAT-PMP with a
# public outer address, NAT-PMP only, no public outer address, and IPv6 with
# pinholes.
#   portmap_netns.sh TEST_BINARY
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

status=0
# $1 set-up, $2 enable_upnp, $3 ext_ip line
run_phase() {
    local started=$SECONDS
    echo "=== router: $1"
    if start_router "$@"; then
        # in the background, so that a signal to this script is handled at once
        HARLUNE_PORTMAP_ROUTER=$1 HARLUNE_PORTMAP_PEER_NS=$peer \
            timeout -k 5 60 ip netns exec "$host" "$bin" --gtest_brief=0 &
        runner=$!
        wait "$runner" || {
            status=1
            echo "--- miniupnpd log ($1)"
            tail -40 "$work/$1.log"
        }
        runner=""
    else
        status=1
    fi
    stop_daemon
    echo "=== router $1 took $((SECONDS - started)) s"
}

run_phase upnp yes "ext_ip=1.2.3.4"
run_phase natpmp no "ext_ip=1.2.3.4"
run_phase private yes ""
# Last, since the IPv6 addresses stay: an IGD:2 router opens IPv6 pinholes.
netns_add_ipv6
run_phase ipv6 yes "ext_ip=1.2.3.4
ipv6_disable=no"
exit $status
