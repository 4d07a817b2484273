#!/usr/bin/env bash
# The real program hosting inside the host namespace of netns_router.sh, on an
# X server of its own, driven with xdotool; a partner in the peer namespace
# calls the router's outer address 198.51.100.2:4555 the way a partner on the
# internet would.
#   1. Router with a public outer address: after Ready the router forwards the
#      port, the panel says so (screenshot), the partner reaches the program
#      and the two exchange chat names; after the partner leaves and the user
#      presses Cancel, the router no longer forwards the port.
#   2. Router without a public outer address: the panel says that partners
#      outside cannot reach this computer (screenshot), and nothing is forwarded.
# Screenshots and the program's output stay in SHOTS_DIR.
#   portmap_program.sh PROGRAM PEER_TOOL SHOTS_DIR
set -u
program=$1
peertool=$2
shots=$3
. "$(dirname "$0")/netns_router.sh"

netns_require Xvfb xdotool import convert
for f in "$program" "$peertool"; do
    [ -x "$f" ] || { echo "no executable at $f"; exit 1; }
done

readonly kRouterWan=198.51.100.2
readonly kHostLan=192.0.2.10
readonly kPort=4555
readonly kMappedLine="Your router now forwards port 4555 to this computer."
readonly kPrivateLine="Your router has no public address (this network is behind a second router or your provider's NAT); partners outside cannot reach you here. Let your partner host instead."

xvfb=""
app=""
partner=""
listener=""
stop_pid() {
    [ -n "$1" ] || return 0
    kill -TERM "$1" 2>/dev/null
    for _ in $(seq 1 30); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
netns_cleanup_extra() {
    exec 7>&- 8>&- 2>/dev/null
    stop_pid "$partner"
    stop_pid "$listener"
    stop_pid "$app"
    stop_pid "$xvfb"
    partner="" listener="" app="" xvfb=""
}
netns_create
rm -rf "$shots"
mkdir -p "$shots"
started_all=$SECONDS

step() { echo "--- $*"; }
shot() { timeout 10 import -window root "$shots/$1.png" 2>/dev/null; }
fail() {
    echo "FAILED: $*"
    shot failure
    echo "--- program output"
    tail -20 "$shots/harlune.log" 2>/dev/null
    echo "--- router's forwarding rules"
    ip netns exec "$router" nft list ruleset 2>&1 | grep -E 'dnat|4555' | head
    echo "--- miniupnpd log (last lines)"
    tail -20 "$work"/*.log 2>/dev/null
    echo "--- partner and listener"
    tail -5 "$work"/*.out 2>/dev/null
    echo "Screenshots of this run: $shots (failure.png is the screen at the moment of failure)"
    exit 1
}

# An X server of the test's own. Its socket file is reachable from inside a
# network namespace (the abstract socket is not, so clients fall back to the
# file), and it listens on nothing else.
step "start an X server"
timeout -k 5 300 Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 1 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start: $(tail -3 "$work/xvfb.log")"
DISPLAY=:$(head -1 "$work/display")
export DISPLAY
echo "    display $DISPLAY"

mkdir -p "$work/config/Harlune" "$work/runtime"
chmod 700 "$work/runtime"

# The visible window whose caption matches $1, waiting up to $2 seconds.
window() {
    local w
    for _ in $(seq 1 $((${2:-15} * 10))); do
        w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
        [ -n "$w" ] && { echo "$w"; return 0; }
        sleep 0.1
    done
    return 1
}
focus() {
    timeout 5 xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1" 2>/dev/null
    sleep 0.2
}

# Starts the program inside the host namespace with fresh settings: named Hal,
# hosting chosen last time, the address page on a closed loopback port (so
# nothing leaves the namespaces), port forwarding left at its default.
start_program() {
    rm -f "$work/config/Harlune/"*
    printf '[General]\nNickName=Hal\nLastConnect=2\nWebSite=127.0.0.1:1\nAllowPlainPartners=1\n' >"$work/config/Harlune/harlune.conf"
    local try
    for try in 1 2 3; do
        env XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb \
            ASAN_OPTIONS=detect_leaks=0 timeout -k 5 120 ip netns exec "$host" "$program" >"$shots/harlune.log" 2>&1 &
        app=$!
        connect_screen=$(window "^Harlune v 1.0 - Connect$" 30) && return 0
        stop_pid "$app"
        app=""
        echo "    the program showed no connect screen (try $try): $(head -1 "$shots/harlune.log")"
    done
    fail "the program does not start: $(head -3 "$shots/harlune.log")"
}
stop_program() {
    stop_pid "$app"
    app=""
}
press_ready() {
    local try
    for try in 1 2; do
        focus "$connect_screen"
        xdotool key alt+r
        chat_window=$(window "^Harlune v 1.0 - Waiting\.\.\.$" 5) && return 0
        # a busy X server now and then loses a key
    done
    fail "Ready does not make the program wait"
}

# The forwarding rules the router holds for the port, in its own words.
router_rules() {
    ip netns exec "$router" nft list ruleset 2>/dev/null | grep -E "dnat.*$kHostLan:$kPort" || true
}
await_rule() { # present|absent, seconds
    for _ in $(seq 1 $(($2 * 10))); do
        if [ -n "$(router_rules)" ]; then [ "$1" = present ] && return 0; else [ "$1" = absent ] && return 0; fi
        sleep 0.1
    done
    return 1
}

# $1 refused|connected, $2 milliseconds
dial() { timeout -k 2 $(($2 / 1000 + 10)) ip netns exec "$peer" "$peertool" dial "$kRouterWan" "$kPort" "$2" "$1"; }

# A LAN computer listening on the host's port while the program does not:
# a call from outside that reaches it shows the router still forwards.
start_listener() {
    rm -f "$work/listener.in"
    mkfifo "$work/listener.in"
    timeout -k 2 90 ip netns exec "$host" "$peertool" listen "$kHostLan" "$kPort" <"$work/listener.in" \
        >"$work/listener.out" 2>&1 &
    listener=$!
    exec 8>"$work/listener.in"
    for _ in $(seq 1 50); do
        grep -q '^listening' "$work/listener.out" && return 0
        sleep 0.1
    done
    fail "the LAN listener does not start: $(cat "$work/listener.out")"
}
stop_listener() {
    exec 8>&-
    wait "$listener" 2>/dev/null
    listener=""
    sed 's/^/    listener: /' "$work/listener.out"
}

# The panel's last line, below its Cancel button, is where the program says
# what the router answered. Sets line_box to its place on screenshot $1, as
# WIDTHxHEIGHT+X+Y. The panel (433 x 334 pixels once the line shows, with the
# session code above the buttons) is centred across the chat window;
# vertically it sits below the menu bar, whose height depends on the fonts, so
# its top is found as the first two white rows (the panel's raised border) in
# its middle column. The line sits 274 to 328 pixels down the panel.
find_line_box() {
    # shellcheck disable=SC2034 # SCREEN and WINDOW are set by the eval, unused
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$chat_window")"
    local left=$((X + (WIDTH - 433) / 2)) earliest=$((Y + (HEIGHT - 334) / 2 - 16))
    local top
    top=$(convert "$1" -crop "1x80+$((left + 216))+$earliest" +repage -depth 8 txt:- 2>/dev/null |
        awk -v y0="$earliest" 'NR > 1 { white = ($3 == "#FFFFFF"); if (white && was) { print y0 + NR - 3; exit } was = white }')
    [ -n "$top" ] || return 1
    line_box=390x54+$((left + 20))+$((top + 274))
}
# Prints the number of lines of text in the line's place on screenshot $1: runs
# of pixel rows with some dark pixels in them (a few percent, so that the odd
# descender does not count), two or more empty rows apart.
text_rows() {
    convert "$1" -crop "$line_box" +repage -colorspace Gray -threshold 40% -scale '1x!' -depth 8 txt:- 2>/dev/null |
        awk -F'[(,)]' 'NR > 1 {
                if (($3 + 0) < 240) { if (blank >= 2 || !rows) rows++; blank = 0 } else blank++
            } END { print rows + 0 }'
}
# Waits up to $2 seconds for the line to show on the screen, keeping the last
# screenshot as $1.png; sets rows.
await_line() {
    for _ in $(seq 1 $(($2 * 2))); do
        shot "$1"
        find_line_box "$shots/$1.png" || fail "the waiting panel is not where it should be on $shots/$1.png"
        rows=$(text_rows "$shots/$1.png")
        [ "$rows" -gt 0 ] && return 0
        sleep 0.5
    done
    return 1
}

step "router with a public outer address (UPnP and NAT-PMP)"
start_router public yes "ext_ip=1.2.3.4" || fail "the router does not start"
started_case=$SECONDS
start_program
start_listener
dial refused 3000 >"$work/dial.out" || fail "a partner outside reaches the LAN before anything was forwarded: $(cat "$work/dial.out")"
stop_listener
echo "    before Ready the partner's call is refused"

step "Ready: the program waits and the router forwards port $kPort to it"
press_ready
await_rule present 20 || fail "the router does not forward port $kPort to $kHostLan"
echo "    router: $(router_rules | sed 's/^[[:space:]]*//')"
await_line panel 10 || fail "the panel shows no line about the router"
mapped_rows=$rows
echo "    the panel's last line shows ($rows rows of text in $line_box): see $shots/panel.png"
echo "    its text, to be read on the screenshot: \"$kMappedLine\""

# A partner named $1 in the peer namespace calls the router's outer address,
# is greeted by the program as Hal and answers with its name; the program's
# caption then names it. The partner stays until leave_partner.
converse() {
    rm -f "$work/partner.in"
    mkfifo "$work/partner.in"
    timeout -k 2 90 ip netns exec "$peer" "$peertool" converse "$kRouterWan" "$kPort" 15000 "$1" Hal \
        <"$work/partner.in" >"$work/partner.out" 2>&1 &
    partner=$!
    exec 7>"$work/partner.in"
    for _ in $(seq 1 200); do
        grep -q '^greeted' "$work/partner.out" && break
        kill -0 "$partner" 2>/dev/null || break
        sleep 0.1
    done
    sed 's/^/    partner: /' "$work/partner.out"
    grep -q '^greeted' "$work/partner.out" || fail "$1 and the program did not exchange chat names"
    local w
    w=$(window "^$1 \(198\.51\.100\.20\) - Conversation$" 10) ||
        fail "the program's caption does not name $1: $(xdotool getwindowname "$chat_window" 2>/dev/null)"
    echo "    caption: $(xdotool getwindowname "$w")"
}
# The partner closes its connection; the program notes it and waits again.
leave_partner() {
    exec 7>&-
    wait "$partner"
    local status=$?
    partner=""
    [ "$status" -eq 0 ] || fail "the partner ended with status $status: $(tail -2 "$work/partner.out")"
    grep -q 'other side closed' "$work/partner.out" && fail "the program closed the connection before the partner left"
    window "^Harlune v 1.0 - Waiting\.\.\.$" 10 >/dev/null || fail "the program does not wait again after the partner left"
}

step "a partner outside calls $kRouterWan:$kPort and reaches the program"
converse Pia
shot conversation

step "the partner leaves: the program waits again, the port stays forwarded"
leave_partner
await_rule present 10 || fail "the router stopped forwarding while the program waits again"
shot waiting-again
converse Quin
leave_partner

step "Cancel: the program stops waiting and the router forwards nothing"
focus "$chat_window"
xdotool key alt+c
connect_screen=$(window "^Harlune v 1.0 - Connect$" 10) || fail "Cancel does not return to the connect screen"
await_rule absent 10 || fail "the router still forwards port $kPort after Cancel: $(router_rules)"
# Nothing listens on the host now, so a call that was still forwarded would be
# refused there as well: a LAN listener in its place tells the two apart.
start_listener
dial refused 5000 >"$work/dial.out" || fail "a partner outside still reaches the LAN after Cancel: $(cat "$work/dial.out")"
stop_listener
echo "    after Cancel the partner's call is refused"
stop_program
stop_daemon
echo "    case took $((SECONDS - started_case)) s"

step "router without a public outer address (a second NAT beyond it)"
start_router private yes "" || fail "the router does not start"
started_case=$SECONDS
start_program
press_ready
await_line private 20 || fail "the panel shows no line about the router"
echo "    the panel's last line shows ($rows rows of text in $line_box): see $shots/private.png"
echo "    its text, to be read on the screenshot: \"$kPrivateLine\""
[ "$rows" -gt "$mapped_rows" ] ||
    fail "the line has $rows rows of text, not more than the $mapped_rows of the short line for a forwarded port"
# The program's own log names the outcome the line stands for.
grep -q 'not forwarded: PortMapper::Outcome::PrivateExternal' "$shots/harlune.log" ||
    fail "the program did not find the router without a public address: $(grep harlune.platform "$shots/harlune.log")"
[ -z "$(router_rules)" ] || fail "the router forwards the port although it has no public address: $(router_rules)"
# The program listens now: a forwarded call would reach it.
dial refused 3000 >"$work/dial.out" || fail "a partner outside reaches the program through a router without a public address: $(cat "$work/dial.out")"
echo "    the partner's call is refused"
stop_program
stop_daemon
echo "    case took $((SECONDS - started_case)) s"

grep 'harlune.platform' "$shots/harlune.log" | sed 's/^/    program: /'
echo "PASSED in $((SECONDS - started_all)) s (screenshots in $shots)"
exit 0
