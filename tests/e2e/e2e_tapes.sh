#!/usr/bin/env bash
# Two installed copies of Harlune record one session on both sides
# (General/RecordSessions=1), driven only through their windows with xdotool;
# then the tapes are checked with harlune-wire and one is replayed by a third
# program, whose card window must show at the end of the tape exactly the
# picture that was sent.
#   e2e_tapes.sh BUILD_DIR PATTERN_EXE
set -u
BUILD=$1
PATTERN=$2
WORK=$(mktemp -d)
SHOTS=$BUILD/e2e-tape-shots
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
# Both programs record, and their captions say so.
CAPTION_TAIL=' - Recording'
. "$(dirname "$0")/e2e_lib.sh"

step "install the program and start two copies that record every session"
cmake --install "$BUILD" --prefix "$WORK/inst" >"$WORK/install.log" 2>&1 || fail "cmake --install failed: $(tail -3 "$WORK/install.log")"
cp "$WORK/inst/bin/harlune" "$WORK/inst/bin/harlune-a"
cp "$WORK/inst/bin/harlune" "$WORK/inst/bin/harlune-b"
export XDG_CONFIG_HOME=$WORK/config
mkdir -p "$XDG_CONFIG_HOME/Harlune"
for side in a b; do
    printf '[General]\nWebSite=127.0.0.1:1\nPortMapping=0\nAllowPlainPartners=1\nRecordSessions=1\nRecordingFolder=%s\n' \
        "$WORK/tapes-$side" >"$XDG_CONFIG_HOME/Harlune/harlune-$side.conf"
done
export ASAN_OPTIONS=detect_leaks=0
# Ports of their own, so that another session on this machine's loopback
# (another test run) never meets this one.
HARLUNE_SESSION_PORTS=$(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(",".join(str(x.getsockname()[1]) for x in s))')
export HARLUNE_SESSION_PORTS

launch "$SHOTS/pattern.log" "^e2e pattern$" "$PATTERN" show 0 0 180 110
launch "$SHOTS/harlune-b.log" "^Set Chat Name$" "$WORK/inst/bin/harlune-b"
B=$LAUNCHED

step "B names itself Bea and hosts"
W=$(window_of $B "^Set Chat Name$" 30) || fail "B shows no chat-name dialog"
focus "$W"
xdotool type --delay 20 Bea
xdotool key Return
W=$(window_of $B "^Harlune v 1.0 - Connect$") || fail "B shows no connect screen"
focus "$W"
xdotool key alt+s
sleep 0.3
xdotool key alt+r
BW=$(window_of $B "^Harlune v 1.0 - Waiting...$") || fail "B does not wait for a client"

step "A names itself Abe and connects; both record from the first message"
launch "$SHOTS/harlune-a.log" "^Set Chat Name$" "$WORK/inst/bin/harlune-a"
A=$LAUNCHED
W=$(window_of $A "^Set Chat Name$" 30) || fail "A shows no chat-name dialog"
focus "$W"
xdotool type --delay 20 Abe
xdotool key Return
W=$(window_of $A "^Harlune v 1.0 - Connect$") || fail "A shows no connect screen"
focus "$W"
# The host takes partners without a session code (AllowPlainPartners=1).
xdotool key ctrl+a
xdotool type --delay 20 "127.0.0.1"
sleep 0.5
xdotool key alt+c
conversation Bea Abe
expect_line "$AW" "Abe started recording this session." A
expect_line "$AW" "Bea started recording this session." A
expect_line "$BW" "Abe started recording this session." B
shot 01-recording

step "lines cross both ways"
type_line "$AW" "hello from abe"
expect_line "$BW" "<Abe> hello from abe" B
type_line "$BW" "hi from bea"
expect_line "$AW" "<Bea> hi from bea" A

step "A sends the pattern; B shows it"
focus "$AW"
xdotool key ctrl+t
sleep 0.8
T=""
for w in $(xdotool search --all --onlyvisible --pid $A --name "" 2>/dev/null); do
    xdotool getwindowgeometry "$w" | grep -q "Position: 0,0" && T=$w
done
[ -n "$T" ] || fail "A shows no target window at the screen's corner"
focus "$T"
xdotool key alt+o
sleep 0.5
focus "$BW"
xdotool key ctrl+r
C=""
for ((i = 0; i < 50; i++)); do
    C=$(card_window_of $B 184x114) && break
    sleep 0.2
done
[ -n "$C" ] || fail "B shows no card window of 184x114"
xdotool windowmove "$C" 800 60
sleep 0.5
ok=0
for ((i = 0; i < 30; i++)); do
    shot 02-cards
    pos=$(xdotool getwindowgeometry "$C" | sed -n 's/.*Position: \([0-9-]*\),\([0-9-]*\).*/\1 \2/p')
    # shellcheck disable=SC2086
    if "$PATTERN" check "$SHOTS/02-cards.png" $pos 180 110 exact >"$WORK/check.txt" 2>&1; then ok=1; break; fi
    sleep 0.5
done
[ $ok = 1 ] || { cat "$WORK/check.txt"; fail "B's card window does not show the pattern"; }

step "A stops recording by hand; B hears it"
focus "$AW"
xdotool key ctrl+e
expect_line "$AW" "Abe stopped recording this session." A
expect_line "$BW" "Abe stopped recording this session." B
window_of $A "^Bea \(127\.0\.0\.1\) - Conversation$" 10 >/dev/null || fail "A's caption still says Recording"

step "A disconnects; B's tape ends with the session"
focus "$AW"
xdotool key ctrl+d
window_of $B "^Harlune v 1.0 - Waiting...$" 10 >/dev/null || fail "B does not wait again"

step "each side holds one tape named after its partner, for its owner only"
TA=$(ls "$WORK"/tapes-a/*" Bea.harlunetape" 2>/dev/null | head -1)
TB=$(ls "$WORK"/tapes-b/*" Abe.harlunetape" 2>/dev/null | head -1)
[ -n "$TA" ] || fail "A holds no tape named after Bea: $(ls "$WORK/tapes-a" 2>&1)"
[ -n "$TB" ] || fail "B holds no tape named after Abe: $(ls "$WORK/tapes-b" 2>&1)"
basename "$TA" | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}-[0-9]{2} Bea\.harlunetape$' || fail "A's tape is named $(basename "$TA")"
for t in "$TA" "$TB"; do
    [ "$(stat -c %a "$t")" = 600 ] || fail "$(basename "$t") has mode $(stat -c %a "$t")"
done
"$WORK/inst/bin/harlune-wire" tape "$TA" >"$WORK/ta.txt" 2>&1 || fail "harlune-wire tape refuses A's tape: $(tail -2 "$WORK/ta.txt")"
"$WORK/inst/bin/harlune-wire" tape "$TB" >"$WORK/tb.txt" 2>&1 || fail "harlune-wire tape refuses B's tape: $(tail -2 "$WORK/tb.txt")"
cp "$WORK/ta.txt" "$SHOTS/tape-a.txt"
cp "$WORK/tb.txt" "$SHOTS/tape-b.txt"
grep -Eq '^[0-9]+ out frame [0-9]+$' "$WORK/ta.txt" || fail "A's tape holds no Frame that left"
grep -Eq '^[0-9]+ in frame [0-9]+$' "$WORK/tb.txt" || fail "B's tape holds no Frame that arrived"
grep -Eq '^[0-9]+ in regchat [0-9]+$' "$WORK/tb.txt" || fail "B's tape holds no chat line that arrived"
grep -Eq '^[0-9]+ out regchat [0-9]+$' "$WORK/tb.txt" || fail "B's tape holds no chat line that left"
grep -Eq '^[0-9]+ in recording [0-9]+$' "$WORK/tb.txt" || fail "B's tape holds no Recording notice"
echo "    A's tape: $(wc -l <"$WORK/ta.txt") lines, B's tape: $(wc -l <"$WORK/tb.txt") lines"

step "B's tape replays in a program of its own, which opens no port"
launch "$SHOTS/replay.log" " - Harlune Tape$" "$WORK/inst/bin/harlune-b" "$TB"
R=$LAUNCHED
RW=$(window_of $R " - Harlune Tape$") || fail "the replay shows no window"
xdotool windowmove "$RW" 100 200
sleep 0.5
ss -ltnp 2>/dev/null | grep -q "pid=$R," && fail "the replaying program listens on a port"
focus "$RW"
xdotool key End
sleep 0.5
RC=""
for ((i = 0; i < 50; i++)); do
    RC=$(card_window_of $R 184x114) && break
    sleep 0.2
done
[ -n "$RC" ] || fail "the replay shows no card window of 184x114"
ok=0
for ((i = 0; i < 20; i++)); do
    shot 03-replay
    pos=$(xdotool getwindowgeometry "$RC" | sed -n 's/.*Position: \([0-9-]*\),\([0-9-]*\).*/\1 \2/p')
    # shellcheck disable=SC2086
    if "$PATTERN" check "$SHOTS/03-replay.png" $pos 180 110 exact >"$WORK/check.txt" 2>&1; then ok=1; break; fi
    sleep 0.5
done
[ $ok = 1 ] || { cat "$WORK/check.txt"; fail "the replay's card window does not show the last picture"; }
echo "    the replay's card window shows the last picture exactly"

echo "E2E PASSED (screenshots in $SHOTS)"
cleanup
exit 0
