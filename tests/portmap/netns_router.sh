# Sourced by the namespace tests: three throw-away network namespaces with
# miniupnpd between them,
#   host 192.0.2.10 --veth-- router 192.0.2.1 | 198.51.100.2 --veth-- peer 198.51.100.20
# Addresses exist only inside the namespaces; nothing joins them to the
# machine's own network. Everything made here is removed on exit, whatever
# happens. A script that starts more processes defines netns_cleanup_extra,
# which runs first.
#
#   netns_require TOOL...   skip (77) unless root and every tool is there
#   netns_create            make the namespaces; sets host, router, peer, work
#   netns_add_ipv6          add IPv6 addresses and routes to the namespaces
#   start_router NAME UPNP EXT_IP_LINE
#   stop_daemon

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
skip() {
    echo "SKIP: $*"
    exit 77
}

netns_require() {
    [ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
    local tool
    for tool in ip nft miniupnpd timeout "$@"; do
        command -v "$tool" >/dev/null 2>&1 ||
            skip "'$tool' is missing (test.sh installs what these tests use: iproute2, nftables, miniupnpd-nftables, xvfb, xdotool, imagemagick)"
    done
}

host=""
router=""
peer=""
work=""
daemon=""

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

netns_cleanup() {
    declare -F netns_cleanup_extra >/dev/null && netns_cleanup_extra
    stop_daemon
    local ns
    for ns in "$host" "$router" "$peer"; do
        [ -n "$ns" ] || continue
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
        ip netns del "$ns" 2>/dev/null
    done
    [ -n "$work" ] && rm -rf "$work"
}

netns_create() {
    # Names carry this script's PID, so parallel runs never meet. Namespaces
    # of an earlier run that was killed outright (its PID gone) go first,
    # with whatever still runs inside them.
    local ns owner
    for ns in $(ip netns list 2>/dev/null | grep -oE '^pm[0-9]+r[0-9]+-(host|router|peer)'); do
        owner=${ns#pm}
        owner=${owner%%r*}
        kill -0 "$owner" 2>/dev/null && continue
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
        ip netns del "$ns" 2>/dev/null
    done
    local tag=pm$$r$RANDOM
    host=$tag-host
    router=$tag-router
    peer=$tag-peer
    work=$(mktemp -d)
    trap netns_cleanup EXIT
    trap 'echo "interrupted"; exit 1' INT TERM HUP

    ip netns add "$host" 2>"$work/err" || {
        host=""
        skip "cannot create a network namespace: $(cat "$work/err")"
    }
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
}

# IPv6 on the same links, documentation addresses of global scope:
#   host 2001:db8:1::10 --- router 2001:db8:1::1 | 2001:db8:2::2 --- peer 2001:db8:2::20
# No NAT for IPv6: the router only filters, and opens what miniupnpd opens.
netns_add_ipv6() {
    set -e
    ip -n "$host" addr add 2001:db8:1::10/64 dev lan-h nodad
    ip -n "$router" addr add 2001:db8:1::1/64 dev lan0 nodad
    ip -n "$router" addr add 2001:db8:2::2/64 dev wan0 nodad
    ip -n "$peer" addr add 2001:db8:2::20/64 dev wan-p nodad
    ip -n "$host" -6 route add default via 2001:db8:1::1
    ip -n "$peer" -6 route add 2001:db8:1::/64 via 2001:db8:2::2
    ip netns exec "$router" sysctl -q -w net.ipv6.conf.all.forwarding=1
    set +e
}

# $1 name of the set-up, $2 enable_upnp, $3 ext_ip line (empty: none) and
# further configuration lines.
# miniupnpd will not forward from a reserved outer address, and the outer link
# uses documentation addresses: "ext_ip=1.2.3.4" declares a public-looking one
# instead (no packet ever goes to it; the rules match the outer interface).
# Without ext_ip the router is what a second NAT looks like from inside.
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
    local listening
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
