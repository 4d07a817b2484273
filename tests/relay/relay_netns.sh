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

# shellcheck source=relay_lab.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lab.sh" || exit 1
lab_preflight ip nft twist3 tcpdump timeout ss
[ -x "$peer_bin" ] || { echo "no relay_peer at $peer_bin"; exit 1; }
mkdir -p "$out" || exit 1

# Bounds: each step waits at most this long.
readonly kDialMs=3000
readonly kPairMs=15000
readonly kWrongRoomMs=1500
readonly kDirectPort=4555

lab_guard
lab_sweep rl
lab_create rl "$out"
lab_wire 0
lab_nat 0 ""

# The relay, then the capture on its port, each ready before anything dials.
# The relay appends to its log and record; this run's stand alone.
: >"$out/usage.jsonl"
: >"$out/relay.log"
lab_start_relay || exit 1
lab_start_capture "$out/relay.pcap" || { echo "tcpdump did not start:"; cat "$out/tcpdump.log"; exit 1; }

run_in() { # NAMESPACE SECONDS ARGS... : relay_peer in a namespace, bounded
    local ns=$1 limit=$2
    shift 2
    timeout -k 2 "$limit" ip netns exec "$ns" "$peer_bin" "$@"
}

echo "=== direct: B dials A's outer address, A listens inside"
run_in "$lab_a" 20 listen $kDirectPort $((2 * kDialMs + 2000)) >"$out/listen.out" 2>&1 &
listener=$!
for _ in $(seq 1 50); do grep -q listening "$out/listen.out" && break; sleep 0.1; done
run_in "$lab_b" 10 connect 198.51.100.2 $kDirectPort $kDialMs >"$out/direct.out" 2>&1
run_in "$lab_a" 10 connect 10.1.0.10 $kDirectPort $kDialMs >"$out/inside.out" 2>&1
wait "$listener"
cat "$out/direct.out" "$out/inside.out"

echo "=== through the relay: A waits first, B comes"
run_in "$lab_a" 30 dial 198.51.100.1:$kRelayPort "$room" "marker from A behind NAT" $kPairMs >"$out/a.out" 2>&1 &
host=$!
# The host is waiting at the relay once the relay holds its connection.
for _ in $(seq 1 100); do
    ip netns exec "$lab_relay" ss -Htn state established "sport = :$kRelayPort" | grep -q . && break
    sleep 0.1
done
run_in "$lab_b" 30 dial 198.51.100.1:$kRelayPort "$room" "marker from B behind NAT" $kPairMs >"$out/b.out" 2>&1
wait "$host"
cat "$out/a.out" "$out/b.out"

echo "=== different rooms"
run_in "$lab_a" 10 dial 198.51.100.1:$kRelayPort "$room" "never seen" $kWrongRoomMs >"$out/wrong-a.out" 2>&1 &
host=$!
run_in "$lab_b" 10 dial 198.51.100.1:$kRelayPort "$wrong_room" "never seen" $kWrongRoomMs >"$out/wrong-b.out" 2>&1
wait "$host"
cat "$out/wrong-a.out" "$out/wrong-b.out"

lab_stop_capture
exit 0
