#!/usr/bin/env bash
# Runs portmap_netns_test against miniupnpd in three throw-away network
# namespaces:
#   host 192.0.2.10 --veth-- router 192.0.2.1 | 198.51.100.2 --veth-- peer 198.51.100.20
# once per router set-up: UPnP and NAT-PMP with a public outer address, NAT-PMP
# only, and no public outer address. Addresses exist only inside the
# namespaces. Everything made here is removed on exit, whatever happens.
#   portmap_netns.sh TEST_BINARY
set -u
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for tool in ip nft miniupnpd timeout; do
    command -v "$tool" >/dev/null 2>&1 || skip "'$tool' is missing (packages iproute2, nftables, miniupnpd-nftables)"
done
[ -x "$bin" ] || { echo "no test binary at $bin"; exit 1; }

# Names carry this script's PID, so parallel runs never meet. Namespaces of
# an earlier run that was killed outright (its PID gone) are removed first.
for ns in $(ip netns list 2>/dev/null | grep -oE '^pm[0-9]+r[0-9]+-(host|router|peer)'); do
    owner=${ns#pm}
    owner=${owner%%r*}
    kill -0 "$owner" 2>/dev/null || ip netns del "$ns" 2>/dev/null
done
tag=pm$$r$RANDOM
host=$tag-host
router=$tag-router
peer=$tag-peer
work=$(mktemp -d)
daemon=""
runner=""

stop_daemon() {
    [ -n "$daemon" ] || return 0
    kill -TERM "$daemon" 2>/dev/null
    for _ in $(seq 1 30); do
        kill -0 "$daemon" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
    daemon=""
}
cleanup() {
    [ -n "$runner" ] && kill -TERM "$runner" 2>/dev/null && wait "$runner" 2>/dev/null
    stop_daemon
    for ns in "$host" "$router" "$peer"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 1' INT TERM HUP

ip netns add "$host" 2>"$work/err" || skip "cannot create a network namespace: $(cat "$work/err")"
ip netns add "$router" && ip netns add "$peer" || exit 1
set -e
for ns in "$host" "$router" "$peer"; do ip -n "$ns" link set lo up; done
ip link add lan-h netns "$host" type veth peer name lan0 netns "$router"
ip link add wan-p netns "$peer" type veth peer name wan0 netns "$router"
ip -n "$host" addr add 192.0.2.10/24 dev lan-h
ip -n "$host" addr add 192.0.2.11/24 dev lan-h # another computer of the LAN, for conflicts
ip -n "$router" addr add 192.0.2.1/24 dev lan0
ip -n "$router" addr add 198.51.100.2/24 dev wan0
ip -n "$peer" addr add 198.51.100.20/24 dev wan-p
ip -n "$host" link set lan-h up
ip -n "$router" link set lan0 up
ip -n "$router" link set wan0 up
ip -n "$peer" link set wan-p up
ip -n "$host" route add default via 192.0.2.1
ip netns exec "$router" sysctl -q -w net.ipv4.ip_forward=1
set +e

# $1 name of the set-up, $2 enable_upnp, $3 ext_ip line (empty: none)
start_router() {
    ip netns exec "$router" nft flush ruleset
    ip netns exec "$router" nft -f "$here/router.nft" 2>"$work/err" || skip "nftables unusable here: $(cat "$work/err")"
    cat >"$work/$1.conf" <<CONF
ext_ifname=wan0
listening_ip=lan0
http_port=5000
enable_upnp=$2
enable_natpmp=yes
$3
secure_mode=yes
system_uptime=no
notify_interval=60
clean_ruleset_interval=600
uuid=3b5a9a1e-0000-4000-8000-00000000a555
allow 1024-65535 192.0.2.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
    ip netns exec "$router" miniupnpd -d -f "$work/$1.conf" -P "$work/$1.pid" >"$work/$1.log" 2>&1 &
    daemon=$!
    # ready when NAT-PMP listens (and the HTTP port, when UPnP is on)
    for _ in $(seq 1 50); do
        listening=$(ip netns exec "$router" ss -Hlnut 2>/dev/null)
        if grep -q '192.0.2.1:5351' <<<"$listening" && { [ "$2" = no ] || grep -q ':5000' <<<"$listening"; }; then
            return 0
        fi
        kill -0 "$daemon" 2>/dev/null || break
        sleep 0.1
    done
    echo "miniupnpd ($1) did not start:"
    cat "$work/$1.log"
    return 1
}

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

# miniupnpd will not forward from a reserved outer address, and the outer link
# uses documentation addresses: ext_ip declares a public-looking one instead
# (no packet ever goes to it; the rules match the outer interface).
run_phase upnp yes "ext_ip=1.2.3.4"
run_phase natpmp no "ext_ip=1.2.3.4"
# without ext_ip the router is what a second NAT looks like from inside
run_phase private yes ""
exit $status
