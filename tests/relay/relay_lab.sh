# shellcheck shell=bash
# Sourced by relay_netns.sh and session_netns.sh: both build the same two
# computers behind two NATs with the transit relay between them,
#   a 10.1.0.10 --- nata 10.1.0.1 | 198.51.100.2 --- relay 198.51.100.1
#   b 10.2.0.10 --- natb 10.2.0.1 | 203.0.113.2  --- relay 203.0.113.1
# optionally with IPv6 beside it, global documentation addresses, no NAT:
#   a 2001:db8:a::10 --- nata 2001:db8:a::1 | 2001:db8:1::2 --- relay 2001:db8:1::1
#   b 2001:db8:b::10 --- natb 2001:db8:b::1 | 2001:db8:2::2 --- relay 2001:db8:2::1
# Kept in one place so that the two tests cannot drift apart on what the
# network looks like. lab_create names the namespaces lab_a, lab_nata,
# lab_relay, lab_natb and lab_b; lab_guard must run before it, so that
# whatever gets made is removed on exit and on signals.

# Bounds: each start waits at most this long (seconds).
readonly kStart=30 # the relay reads its plugins as it starts; slow machines take seconds
readonly kRelayPort=4001

lab_nss=()
lab_relay_pid=""
lab_capture_pid=""
lab_out=""

lab_skip() {
    echo "SKIP: $*"
    exit 77
}

lab_preflight() { # TOOL...
    local tool
    [ "$(id -u)" -eq 0 ] || lab_skip "network namespaces need root"
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 ||
            lab_skip "'$tool' is missing (test.sh installs iproute2, nftables, magic-wormhole-transit-relay, tcpdump)"
    done
}

lab_drop_namespace() { # NAME
    ip netns pids "$1" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$1" 2>/dev/null
}

# shellcheck disable=SC2317 # runs from the traps
lab_cleanup() {
    local p ns
    for p in $lab_capture_pid $lab_relay_pid; do kill -TERM "$p" 2>/dev/null; done
    for p in $lab_capture_pid $lab_relay_pid; do
        for _ in $(seq 1 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    for ns in "${lab_nss[@]}"; do lab_drop_namespace "$ns"; done
}

lab_guard() {
    trap lab_cleanup EXIT
    trap 'echo "interrupted"; exit 1' INT TERM HUP
}

# Names carry the script's PID, so parallel runs never meet; each script has
# its own PREFIX, so neither sweeps the other's live namespaces. Namespaces
# of an earlier run that was killed outright (its PID gone) go first.
lab_sweep() { # PREFIX
    local ns owner
    for ns in $(ip netns list 2>/dev/null | grep -oE "^$1[0-9]+r[0-9]+-[a-z]+"); do
        owner=${ns#"$1"}
        owner=${owner%%r*}
        kill -0 "$owner" 2>/dev/null && continue
        lab_drop_namespace "$ns"
    done
}

lab_create() { # PREFIX OUT_DIR
    local ns
    lab_out=$2
    lab_tag=$1$$r$RANDOM
    lab_a=$lab_tag-a
    lab_nata=$lab_tag-nata
    lab_relay=$lab_tag-relay
    lab_natb=$lab_tag-natb
    lab_b=$lab_tag-b
    ip netns add "$lab_a" 2>"$lab_out/err" || lab_skip "cannot create a network namespace: $(cat "$lab_out/err")"
    lab_nss+=("$lab_a")
    for ns in "$lab_nata" "$lab_relay" "$lab_natb" "$lab_b"; do
        ip netns add "$ns" || exit 1
        lab_nss+=("$ns")
    done
}

lab_addr() { # NAMESPACE DEVICE ADDRESS/PREFIX; IPv6 without duplicate detection, usable at once
    case $3 in
    *:*) ip -n "$1" addr add "$3" dev "$2" nodad ;;
    *) ip -n "$1" addr add "$3" dev "$2" ;;
    esac
}

# Any step that fails leaves a network the tests would misread, so the
# script ends there (its traps remove what exists).
lab_wire() { # IPV6 (0 or 1)
    local v6=$1 ns
    set -e
    for ns in "${lab_nss[@]}"; do ip -n "$ns" link set lo up; done
    ip link add lan netns "$lab_a" type veth peer name lan netns "$lab_nata"
    ip link add wan netns "$lab_nata" type veth peer name to-a netns "$lab_relay"
    ip link add lan netns "$lab_b" type veth peer name lan netns "$lab_natb"
    ip link add wan netns "$lab_natb" type veth peer name to-b netns "$lab_relay"
    lab_addr "$lab_a" lan 10.1.0.10/24
    lab_addr "$lab_nata" lan 10.1.0.1/24
    lab_addr "$lab_nata" wan 198.51.100.2/24
    lab_addr "$lab_relay" to-a 198.51.100.1/24
    lab_addr "$lab_relay" to-b 203.0.113.1/24
    lab_addr "$lab_natb" wan 203.0.113.2/24
    lab_addr "$lab_natb" lan 10.2.0.1/24
    lab_addr "$lab_b" lan 10.2.0.10/24
    if [ "$v6" = 1 ]; then
        lab_addr "$lab_a" lan 2001:db8:a::10/64
        lab_addr "$lab_nata" lan 2001:db8:a::1/64
        lab_addr "$lab_nata" wan 2001:db8:1::2/64
        lab_addr "$lab_relay" to-a 2001:db8:1::1/64
        lab_addr "$lab_relay" to-b 2001:db8:2::1/64
        lab_addr "$lab_natb" wan 2001:db8:2::2/64
        lab_addr "$lab_natb" lan 2001:db8:b::1/64
        lab_addr "$lab_b" lan 2001:db8:b::10/64
    fi
    ip -n "$lab_a" link set lan up
    ip -n "$lab_nata" link set lan up
    ip -n "$lab_nata" link set wan up
    ip -n "$lab_relay" link set to-a up
    ip -n "$lab_relay" link set to-b up
    ip -n "$lab_natb" link set wan up
    ip -n "$lab_natb" link set lan up
    ip -n "$lab_b" link set lan up
    ip -n "$lab_a" route add default via 10.1.0.1
    ip -n "$lab_b" route add default via 10.2.0.1
    ip -n "$lab_nata" route add default via 198.51.100.1
    ip -n "$lab_natb" route add default via 203.0.113.1
    if [ "$v6" = 1 ]; then
        ip -n "$lab_a" -6 route add default via 2001:db8:a::1
        ip -n "$lab_b" -6 route add default via 2001:db8:b::1
        ip -n "$lab_nata" -6 route add default via 2001:db8:1::1
        ip -n "$lab_natb" -6 route add default via 2001:db8:2::1
        ip -n "$lab_relay" -6 route add 2001:db8:a::/64 via 2001:db8:1::2
        ip -n "$lab_relay" -6 route add 2001:db8:b::/64 via 2001:db8:2::2
    fi
    for ns in "$lab_nata" "$lab_relay" "$lab_natb"; do
        ip netns exec "$ns" sysctl -q -w net.ipv4.ip_forward=1
        [ "$v6" != 1 ] || ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.forwarding=1
    done
    set +e
}

# A home router or a carrier NAT: IPv4 out is masqueraded, nothing new comes
# in. With IPv6 on, it is routed as it is; neighbour discovery must pass, and
# new connections in are dropped too, but for A's pinhole when one is given.
lab_nat() { # IPV6 (0 or 1) PINHOLE_AT_A (an nft rule, or empty)
    local v6=$1 pinhole_a=$2 ns pinhole masq_only="" icmp6=""
    if [ "$v6" = 1 ]; then
        masq_only="meta nfproto ipv4 "
        icmp6="meta l4proto ipv6-icmp accept"
    fi
    for ns in "$lab_nata" "$lab_natb"; do
        pinhole=""
        [ "$ns" != "$lab_nata" ] || pinhole=$pinhole_a
        ip netns exec "$ns" nft -f - <<NFT 2>"$lab_out/err" || lab_skip "nftables unusable here: $(cat "$lab_out/err")"
table inet nat {
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        ${masq_only}oifname "wan" masquerade
    }
}
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        $icmp6
        iifname "lan" oifname "wan" accept
        $pinhole
    }
    chain input {
        type filter hook input priority 0; policy drop;
        ct state established,related accept
        $icmp6
        iifname { "lo", "lan" } accept
    }
}
NFT
    done
}

# Appends to the relay's log and record, so that a relay started again keeps
# what the one before it wrote.
lab_start_relay() {
    # shellcheck disable=SC2016 # $0 is the inner shell's, the record's path
    ip netns exec "$lab_relay" bash -c 'exec twist3 transitrelay --port=tcp:'$kRelayPort' --log-fd=3 3>>"$0"' \
        "$lab_out/usage.jsonl" >>"$lab_out/relay.log" 2>&1 &
    lab_relay_pid=$!
    for _ in $(seq 1 $((kStart * 10))); do
        ip netns exec "$lab_relay" ss -Hltn "sport = :$kRelayPort" | grep -q LISTEN && return 0
        sleep 0.1
    done
    echo "the relay did not start:"
    cat "$lab_out/relay.log"
    return 1
}

lab_kill_relay() {
    [ -n "$lab_relay_pid" ] || return 0
    kill -KILL "$lab_relay_pid" 2>/dev/null
    wait "$lab_relay_pid" 2>/dev/null
    lab_relay_pid=""
    # Its connections go with it; nothing listens once the kernel has closed them.
    for _ in $(seq 1 50); do
        ip netns exec "$lab_relay" ss -Hltn "sport = :$kRelayPort" | grep -q LISTEN || return 0
        sleep 0.1
    done
    return 1
}

# Returns once tcpdump listens, so nothing that crosses after is missed; the
# caller says what failed, as each reports it differently.
lab_start_capture() { # PCAP_PATH
    : >"$lab_out/tcpdump.log"
    ip netns exec "$lab_relay" tcpdump -i any -n -U -s 0 -Z root -w "$1" "tcp port $kRelayPort" \
        2>"$lab_out/tcpdump.log" &
    lab_capture_pid=$!
    for _ in $(seq 1 $((kStart * 10))); do
        grep -q "listening on" "$lab_out/tcpdump.log" && return 0
        sleep 0.1
    done
    return 1
}

lab_stop_capture() {
    [ -n "$lab_capture_pid" ] || return 0
    # It ends cleanly, so that its file is whole.
    kill -INT "$lab_capture_pid"
    wait "$lab_capture_pid"
    lab_capture_pid=""
}
