#!/usr/bin/env bash
# Two computers behind two NATs and a transit relay on the "internet" between
# them, in five throw-away network namespaces:
#   a 10.1.0.10 --- nata 10.1.0.1 | 198.51.100.2 --- relay 198.51.100.1
#   b 10.2.0.10 --- natb 10.2.0.1 | 203.0.113.2  --- relay 203.0.113.1
# Each NAT masquerades what goes out and drops every new connection coming in,
# so neither inside can be dialled; the relay namespace routes between the two
# NATs and runs the real transit relay on port 4001. Addresses exist only
# inside the namespaces; everything made here is removed on exit, whatever
# happens.
#
#   relay_netns.sh RELAY_PEER OUT_DIR ROOM_HEX WRONG_ROOM_HEX
# Writes into OUT_DIR: direct.out (B dials A's outer address), inside.out (A
# dials its own listener, which shows it listens), a.out and b.out (the two
# peers at the relay), wrong-a.out and wrong-b.out (two different rooms),
# relay.pcap (everything on the relay's port, seen in the relay namespace),
# usage.jsonl (the relay's own record). Exits 77 when it cannot run here.
set -u
peer_bin=$1
out=$2
room=$3
wrong_room=$4

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for tool in ip nft twist3 tcpdump timeout ss; do
    command -v "$tool" >/dev/null 2>&1 ||
        skip "'$tool' is missing (test.sh installs iproute2, nftables, magic-wormhole-transit-relay, tcpdump)"
done
[ -x "$peer_bin" ] || { echo "no relay_peer at $peer_bin"; exit 1; }
mkdir -p "$out" || exit 1

# Bounds: each step waits at most this long (seconds).
readonly kStart=30 # the relay reads its plugins as it starts; slow machines take seconds
readonly kDialMs=3000
readonly kPairMs=15000
readonly kWrongRoomMs=1500
readonly kRelayPort=4001
readonly kDirectPort=4555

nss=()
pids=()
cleanup() {
    local p ns
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do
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
for ns in $(ip netns list 2>/dev/null | grep -oE '^rl[0-9]+r[0-9]+-[a-z]+'); do
    owner=${ns#rl}
    owner=${owner%%r*}
    kill -0 "$owner" 2>/dev/null && continue
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$ns" 2>/dev/null
done
tag=rl$$r$RANDOM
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
ip -n "$a" addr add 10.1.0.10/24 dev lan
ip -n "$nata" addr add 10.1.0.1/24 dev lan
ip -n "$nata" addr add 198.51.100.2/24 dev wan
ip -n "$relay" addr add 198.51.100.1/24 dev to-a
ip -n "$relay" addr add 203.0.113.1/24 dev to-b
ip -n "$natb" addr add 203.0.113.2/24 dev wan
ip -n "$natb" addr add 10.2.0.1/24 dev lan
ip -n "$b" addr add 10.2.0.10/24 dev lan
ip -n "$a" link set lan up
ip -n "$nata" link set lan up
ip -n "$nata" link set wan up
ip -n "$relay" link set to-a up
ip -n "$relay" link set to-b up
ip -n "$natb" link set wan up
ip -n "$natb" link set lan up
ip -n "$b" link set lan up
ip -n "$a" route add default via 10.1.0.1
ip -n "$b" route add default via 10.2.0.1
ip -n "$nata" route add default via 198.51.100.1
ip -n "$natb" route add default via 203.0.113.1
for ns in "$nata" "$relay" "$natb"; do ip netns exec "$ns" sysctl -q -w net.ipv4.ip_forward=1; done
set +e

# A home router or a carrier NAT: out is masqueraded, nothing new comes in.
for ns in "$nata" "$natb"; do
    ip netns exec "$ns" nft -f - <<'NFT' 2>"$out/err" || skip "nftables unusable here: $(cat "$out/err")"
table inet nat {
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        oifname "wan" masquerade
    }
}
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        iifname "lan" oifname "wan" accept
    }
    chain input {
        type filter hook input priority 0; policy drop;
        ct state established,related accept
        iifname { "lo", "lan" } accept
    }
}
NFT
done

# The relay, then the capture on its port, each ready before anything dials.
ip netns exec "$relay" bash -c 'exec twist3 transitrelay --port=tcp:'$kRelayPort' --log-fd=3 3>"$0"' \
    "$out/usage.jsonl" >"$out/relay.log" 2>&1 &
pids+=($!)
ready=""
for _ in $(seq 1 $((kStart * 10))); do
    if ip netns exec "$relay" ss -Hltn "sport = :$kRelayPort" | grep -q LISTEN; then ready=1; break; fi
    sleep 0.1
done
[ -n "$ready" ] || { echo "the relay did not start:"; cat "$out/relay.log"; exit 1; }

ip netns exec "$relay" tcpdump -i any -n -U -s 0 -Z root -w "$out/relay.pcap" "tcp port $kRelayPort" \
    2>"$out/tcpdump.log" &
capture=$!
pids+=("$capture")
ready=""
for _ in $(seq 1 $((kStart * 10))); do
    if grep -q "listening on" "$out/tcpdump.log"; then ready=1; break; fi
    sleep 0.1
done
[ -n "$ready" ] || { echo "tcpdump did not start:"; cat "$out/tcpdump.log"; exit 1; }

run_in() { # NAMESPACE SECONDS ARGS... : relay_peer in a namespace, bounded
    local ns=$1 limit=$2
    shift 2
    timeout -k 2 "$limit" ip netns exec "$ns" "$peer_bin" "$@"
}

echo "=== direct: B dials A's outer address, A listens inside"
run_in "$a" 20 listen $kDirectPort $((2 * kDialMs + 2000)) >"$out/listen.out" 2>&1 &
listener=$!
for _ in $(seq 1 50); do grep -q listening "$out/listen.out" && break; sleep 0.1; done
run_in "$b" 10 connect 198.51.100.2 $kDirectPort $kDialMs >"$out/direct.out" 2>&1
run_in "$a" 10 connect 10.1.0.10 $kDirectPort $kDialMs >"$out/inside.out" 2>&1
wait "$listener"
cat "$out/direct.out" "$out/inside.out"

echo "=== through the relay: A waits first, B comes"
run_in "$a" 30 dial 198.51.100.1:$kRelayPort "$room" "marker from A behind NAT" $kPairMs >"$out/a.out" 2>&1 &
host=$!
# The host is waiting at the relay once the relay holds its connection.
for _ in $(seq 1 100); do
    ip netns exec "$relay" ss -Htn state established "sport = :$kRelayPort" | grep -q . && break
    sleep 0.1
done
run_in "$b" 30 dial 198.51.100.1:$kRelayPort "$room" "marker from B behind NAT" $kPairMs >"$out/b.out" 2>&1
wait "$host"
cat "$out/a.out" "$out/b.out"

echo "=== different rooms"
run_in "$a" 10 dial 198.51.100.1:$kRelayPort "$room" "never seen" $kWrongRoomMs >"$out/wrong-a.out" 2>&1 &
host=$!
run_in "$b" 10 dial 198.51.100.1:$kRelayPort "$wrong_room" "never seen" $kWrongRoomMs >"$out/wrong-b.out" 2>&1
wait "$host"
cat "$out/wrong-a.out" "$out/wrong-b.out"

# The capture ends cleanly, so that its file is whole.
kill -INT "$capture"
wait "$capture"
exit 0
