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

# shellcheck source=relay_lab.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lab.sh" || exit 1
lab_preflight ip nft twist3 tcpdump ss tc sysctl
[[ "$delay_ms" =~ ^[0-9]+$ ]] || { echo "DELAY_MS is a whole number of milliseconds, not '$delay_ms'"; exit 1; }
mkdir -p "$out" || exit 1

readonly kSessionPort=4555

lab_guard
lab_sweep rs
lab_create rs "$out"
lab_wire 1
# A kernel without netem (sch_netem) runs the links at their own speed; the
# ready line says which delay holds.
if [ "$delay_ms" -gt 0 ]; then
    for dev in to-a to-b; do
        ip netns exec "$lab_relay" tc qdisc add dev "$dev" root netem delay "${delay_ms}ms" 2>"$out/err" || {
            echo "note: no delay added: $(cat "$out/err")"
            delay_ms=0
            break
        }
    done
fi

# The pinhole is what lets B reach A directly over IPv6 while IPv4 needs the relay.
lab_nat 1 "ip6 daddr 2001:db8:a::10 tcp dport $kSessionPort accept"

start_capture() { # NAME
    [[ "$1" =~ ^[a-z0-9-]+$ ]] || { echo "error: capture names are lower-case words"; return 1; }
    [ -z "$lab_capture_pid" ] || { echo "error: a capture runs already"; return 1; }
    lab_start_capture "$out/$1.pcap" && return 0
    echo "error: tcpdump did not start: $(cat "$out/tcpdump.log")"
    return 1
}

stop_capture() {
    [ -n "$lab_capture_pid" ] || { echo "error: no capture runs"; return 1; }
    lab_stop_capture
}

lab_start_relay || exit 1
echo "ready $lab_tag delay $delay_ms"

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
    "relay kill") lab_kill_relay && echo "relay killed" || echo "error: the relay still listens" ;;
    "relay start") lab_start_relay && echo "relay started" ;;
    *) echo "error: unknown command '$line'" ;;
    esac
done
exit 0
