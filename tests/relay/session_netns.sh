#!/usr/bin/env bash
# The layout of relay_netns.sh, kept up while a test drives whole sessions
# through it: two computers behind two NATs and the transit relay between them.
#   a 10.1.0.10 --- nata 10.1.0.1 | 198.51.100.2 --- relay 198.51.100.1
#   b 10.2.0.10 --- natb 10.2.0.1 | 203.0.113.2  --- relay 203.0.113.1
# IPv4 is masqueraded out and nothing new comes in. IPv6 runs beside it with
# global documentation addresses and no NAT, as many providers hand out:
#   a 2001:db8:a::10 --- nata 2001:db8:a::1 | 2001:db8:1::2 --- relay 2001:db8:1::1
#   b 2001:db8:b::10 --- natb 2001:db8:b::1 | 2001:db8:2::2 --- relay 2001:db8:2::1
# and A's router has a pinhole open for the session port, so over IPv6 B can
# dial A directly on the same wires that carry the relayed IPv4 session.
#
#   session_netns.sh OUT_DIR DELAY_MS
# DELAY_MS (0: none) is added by netem to each of the relay namespace's two
# links as it sends, so a round trip from either side to the relay takes
# DELAY_MS more, and one from A to B (direct or relayed) 2 * DELAY_MS more.
#
# Prints "ready TAG delay DELAY_MS" once the relay listens (the namespaces are TAG-a, TAG-b,
# TAG-relay...), then answers commands on stdin, one line each:
#   capture start NAME   tcpdump on the relay's port into OUT_DIR/NAME.pcap -> "capture started"
#   capture stop         ends it so the file is whole -> "capture stopped"
#   relay kill           kills the relay outright -> "relay killed"
#   relay start          starts it again -> "relay started"
# When stdin ends (the test is done, or died), everything made here is
# removed. Exits 77 with "SKIP: why" when it cannot run here.
set -u
out=$1
delay_ms=$2

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for tool in ip nft twist3 tcpdump ss tc sysctl; do
    command -v "$tool" >/dev/null 2>&1 ||
        skip "'$tool' is missing (test.sh installs iproute2, nftables, magic-wormhole-transit-relay, tcpdump)"
done
[[ "$delay_ms" =~ ^[0-9]+$ ]] || { echo "DELAY_MS is a whole number of milliseconds, not '$delay_ms'"; exit 1; }
mkdir -p "$out" || exit 1

# Bounds: each start waits at most this long (seconds).
readonly kStart=30 # the relay reads its plugins as it starts; slow machines take seconds
readonly kRelayPort=4001
readonly kSessionPort=4555

nss=()
relay_pid=""
capture_pid=""
cleanup() {
    local p ns
    for p in $capture_pid $relay_pid; do kill -TERM "$p" 2>/dev/null; done
    for p in $capture_pid $relay_pid; do
        for _ in $(seq 1 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    for ns in "${nss[@]}"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
        ip netns del "$ns" 2>/dev/null
    done
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 1' INT TERM HUP

# Names carry this script's PID, so parallel runs never meet. Namespaces of an
# earlier run that was killed outright (its PID gone) go first.
for ns in $(ip netns list 2>/dev/null | grep -oE '^rs[0-9]+r[0-9]+-[a-z]+'); do
    owner=${ns#rs}
    owner=${owner%%r*}
    kill -0 "$owner" 2>/dev/null && continue
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$ns" 2>/dev/null
done
tag=rs$$r$RANDOM
a=$tag-a
nata=$tag-nata
relay=$tag-relay
natb=$tag-natb
b=$tag-b
ip netns add "$a" 2>"$out/err" || skip "cannot create a network namespace: $(cat "$out/err")"
nss+=("$a")
for ns in "$nata" "$relay" "$natb" "$b"; do
    ip netns add "$ns" || exit 1
    nss+=("$ns")
done

set -e
for ns in "${nss[@]}"; do ip -n "$ns" link set lo up; done
ip link add lan netns "$a" type veth peer name lan netns "$nata"
ip link add wan netns "$nata" type veth peer name to-a netns "$relay"
ip link add lan netns "$b" type veth peer name lan netns "$natb"
ip link add wan netns "$natb" type veth peer name to-b netns "$relay"
addr() { # NAMESPACE DEVICE ADDRESS/PREFIX; IPv6 without duplicate detection, usable at once
    case $3 in
    *:*) ip -n "$1" addr add "$3" dev "$2" nodad ;;
    *) ip -n "$1" addr add "$3" dev "$2" ;;
    esac
}
addr "$a" lan 10.1.0.10/24
addr "$a" lan 2001:db8:a::10/64
addr "$nata" lan 10.1.0.1/24
addr "$nata" lan 2001:db8:a::1/64
addr "$nata" wan 198.51.100.2/24
addr "$nata" wan 2001:db8:1::2/64
addr "$relay" to-a 198.51.100.1/24
addr "$relay" to-a 2001:db8:1::1/64
addr "$relay" to-b 203.0.113.1/24
addr "$relay" to-b 2001:db8:2::1/64
addr "$natb" wan 203.0.113.2/24
addr "$natb" wan 2001:db8:2::2/64
addr "$natb" lan 10.2.0.1/24
addr "$natb" lan 2001:db8:b::1/64
addr "$b" lan 10.2.0.10/24
addr "$b" lan 2001:db8:b::10/64
ip -n "$a" link set lan up
ip -n "$nata" link set lan up
ip -n "$nata" link set wan up
ip -n "$relay" link set to-a up
ip -n "$relay" link set to-b up
ip -n "$natb" link set wan up
ip -n "$natb" link set lan up
ip -n "$b" link set lan up
ip -n "$a" route add default via 10.1.0.1
ip -n "$a" -6 route add default via 2001:db8:a::1
ip -n "$b" route add default via 10.2.0.1
ip -n "$b" -6 route add default via 2001:db8:b::1
ip -n "$nata" route add default via 198.51.100.1
ip -n "$nata" -6 route add default via 2001:db8:1::1
ip -n "$natb" route add default via 203.0.113.1
ip -n "$natb" -6 route add default via 2001:db8:2::1
ip -n "$relay" -6 route add 2001:db8:a::/64 via 2001:db8:1::2
ip -n "$relay" -6 route add 2001:db8:b::/64 via 2001:db8:2::2
for ns in "$nata" "$relay" "$natb"; do
    ip netns exec "$ns" sysctl -q -w net.ipv4.ip_forward=1
    ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.forwarding=1
done
set +e
# A kernel without netem (sch_netem) runs the links at their own speed; the
# ready line says which delay holds.
if [ "$delay_ms" -gt 0 ]; then
    for dev in to-a to-b; do
        ip netns exec "$relay" tc qdisc add dev "$dev" root netem delay "${delay_ms}ms" 2>"$out/err" || {
            echo "note: no delay added: $(cat "$out/err")"
            delay_ms=0
            break
        }
    done
fi

# A home router or a carrier NAT: IPv4 out is masqueraded, nothing new comes
# in. IPv6 is routed as it is; neighbour discovery must pass, and new
# connections in are dropped too, but for A's pinhole for the session port.
pinhole=""
for ns in "$nata" "$natb"; do
    [ "$ns" = "$nata" ] && pinhole="ip6 daddr 2001:db8:a::10 tcp dport $kSessionPort accept" || pinhole=""
    ip netns exec "$ns" nft -f - <<NFT 2>"$out/err" || skip "nftables unusable here: $(cat "$out/err")"
table inet nat {
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        meta nfproto ipv4 oifname "wan" masquerade
    }
}
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        meta l4proto ipv6-icmp accept
        iifname "lan" oifname "wan" accept
        $pinhole
    }
    chain input {
        type filter hook input priority 0; policy drop;
        ct state established,related accept
        meta l4proto ipv6-icmp accept
        iifname { "lo", "lan" } accept
    }
}
NFT
done

start_relay() {
    ip netns exec "$relay" bash -c 'exec twist3 transitrelay --port=tcp:'$kRelayPort' --log-fd=3 3>>"$0"' \
        "$out/usage.jsonl" >>"$out/relay.log" 2>&1 &
    relay_pid=$!
    for _ in $(seq 1 $((kStart * 10))); do
        ip netns exec "$relay" ss -Hltn "sport = :$kRelayPort" | grep -q LISTEN && return 0
        sleep 0.1
    done
    echo "the relay did not start:"
    cat "$out/relay.log"
    return 1
}

stop_relay() {
    [ -n "$relay_pid" ] || return 0
    kill -KILL "$relay_pid" 2>/dev/null
    wait "$relay_pid" 2>/dev/null
    relay_pid=""
    # Its connections go with it; nothing listens once the kernel has closed them.
    for _ in $(seq 1 50); do
        ip netns exec "$relay" ss -Hltn "sport = :$kRelayPort" | grep -q LISTEN || return 0
        sleep 0.1
    done
    return 1
}

start_capture() { # NAME
    [[ "$1" =~ ^[a-z0-9-]+$ ]] || { echo "error: capture names are lower-case words"; return 1; }
    [ -z "$capture_pid" ] || { echo "error: a capture runs already"; return 1; }
    : >"$out/tcpdump.log"
    ip netns exec "$relay" tcpdump -i any -n -U -s 0 -Z root -w "$out/$1.pcap" "tcp port $kRelayPort" \
        2>"$out/tcpdump.log" &
    capture_pid=$!
    for _ in $(seq 1 $((kStart * 10))); do
        grep -q "listening on" "$out/tcpdump.log" && return 0
        sleep 0.1
    done
    echo "error: tcpdump did not start: $(cat "$out/tcpdump.log")"
    return 1
}

stop_capture() {
    [ -n "$capture_pid" ] || { echo "error: no capture runs"; return 1; }
    # It ends cleanly, so that its file is whole.
    kill -INT "$capture_pid"
    wait "$capture_pid"
    capture_pid=""
}

start_relay || exit 1
echo "ready $tag delay $delay_ms"

# Commands are short; a longer line is not the test talking.
readonly kMaxCommandChars=200
while IFS= read -r line; do
    if [ "${#line}" -gt "$kMaxCommandChars" ]; then
        echo "error: a command longer than $kMaxCommandChars characters"
        continue
    fi
    case $line in
    "capture start "*) start_capture "${line#capture start }" && echo "capture started" ;;
    "capture stop") stop_capture && echo "capture stopped" ;;
    "relay kill") stop_relay && echo "relay killed" || echo "error: the relay still listens" ;;
    "relay start") start_relay && echo "relay started" ;;
    *) echo "error: unknown command '$line'" ;;
    esac
done
exit 0
