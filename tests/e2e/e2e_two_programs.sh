#!/usr/bin/env bash
# Two installed copies of Harlune on one X display, driven only through their
# windows with xdotool, checked by what a person would see: window captions,
# transcript text (selected with the mouse, read from the X selection) and a
# screenshot of the card window.
#   e2e_two_programs.sh BUILD_DIR PATTERN_EXE
set -u
BUILD=$1
PATTERN=$2
WORK=$(mktemp -d)
SHOTS=$BUILD/e2e-shots
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
. "$(dirname "$0")/e2e_lib.sh"

step "install the program and start two copies under their own names"
cmake --install "$BUILD" --prefix "$WORK/inst" >"$WORK/install.log" 2>&1 || fail "cmake --install failed: $(tail -3 "$WORK/install.log")"
cp "$WORK/inst/bin/harlune" "$WORK/inst/bin/harlune-a"
cp "$WORK/inst/bin/harlune" "$WORK/inst/bin/harlune-b"
export XDG_CONFIG_HOME=$WORK/config
mkdir -p "$XDG_CONFIG_HOME/Harlune"
# The address page of a waiting host is looked up on a closed loopback port.
for side in a b; do printf '[General]\nWebSite=127.0.0.1:1\nPortMapping=0\n' >"$XDG_CONFIG_HOME/Harlune/harlune-$side.conf"; done
export ASAN_OPTIONS=detect_leaks=0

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
shot 01-b-waiting

# The waiting host's invitation, from its Copy Invitation key (Ctrl+I), once
# the panel shows an address; prints the session code.
invitation_code() {
  local link="" i
  for i in $(seq 1 40); do
    focus "$BW"
    xdotool key ctrl+i
    sleep 0.25
    link=$(xclip -o -selection clipboard 2>/dev/null)
    case "$link" in harlune://*/[2-9]-*-*) echo "${link##*/}"; return 0 ;; esac
  done
  echo "B's Copy Invitation put '$link' on the clipboard" >&2
  return 1
}
CODE=$(invitation_code) || fail "B gives no invitation"
echo "    B's session code: $CODE"

step "A names itself Abe and connects to 127.0.0.1 with an invitation link"
launch "$SHOTS/harlune-a.log" "^Set Chat Name$" "$WORK/inst/bin/harlune-a"
A=$LAUNCHED
W=$(window_of $A "^Set Chat Name$" 30) || fail "A shows no chat-name dialog"
focus "$W"
xdotool type --delay 20 Abe
xdotool key Return
W=$(window_of $A "^Harlune v 1.0 - Connect$") || fail "A shows no connect screen"
focus "$W"
# A pasted invitation fills the address and the code.
xdotool type --delay 20 "harlune://127.0.0.1/$CODE"
sleep 0.5
xdotool key alt+c
conversation Bea Abe
expect_line "$AW" "*Connected and chatting with: Bea" A
expect_line "$BW" "*Connected and chatting with: Abe" B
expect_line "$AW" "This session is private: only your partner can read it." A
expect_line "$BW" "This session is private: only your partner can read it." B
shot 02-connected

step "plain lines and shortcut words cross both ways"
type_line "$AW" "hello from abe"
expect_line "$BW" "<Abe> hello from abe" B
type_line "$BW" "hi from bea"
expect_line "$AW" "<Bea> hi from bea" A
type_line "$AW" "psr"
expect_line "$AW" "Abe suggests that you raise." A
expect_line "$BW" "*Abe suggests that you raise." B
type_line "$BW" "  BRB  "
expect_line "$AW" "*Bea will be right back." A

step "quick-chat entries cross both ways"
# A picks Poker, then its first entry; B the first General entry.
xdotool mousemove --window "$AW" 60 501 click 1
sleep 0.3
xdotool key Escape
focus "$AW"
xdotool key Down
xdotool mousemove --window "$AW" 400 501 click 1
sleep 0.3
xdotool key Escape
focus "$AW"
xdotool key Down
expect_line "$BW" "*Abe suggests that you check." B
xdotool mousemove --window "$BW" 400 501 click 1
sleep 0.3
xdotool key Escape
focus "$BW"
xdotool key Down
expect_line "$AW" "*Bea is going away from keyboard." A
shot 03-chat

step "A renames itself Abby"
focus "$AW"
xdotool key ctrl+n
W=$(window_of $A "^Set Chat Name$") || fail "Set Chat Name shows no dialog"
focus "$W"
xdotool type --delay 20 Abby
xdotool key Return
expect_line "$BW" "*Connected and chatting with: Abby" B
window_of $B "^Abby \(127\.0\.0\.1\) - Conversation$" >/dev/null || fail "B's caption does not name Abby"

step "A opens the hand-strength chart, read from the installed data folder"
focus "$AW"
xdotool key F9
V=$(window_of $A "^5 Card Poker Hand Strength$") || fail "F9 shows no chart"
xdotool windowmove "$V" 700 0
sleep 0.5
drag "$V" 10 10 400 250
xclip -o -selection primary 2>/dev/null | grep -q "Royal Flush" || fail "the chart does not show its document"
echo "    the chart shows its document"
shot 03b-chart
xdotool windowclose "$V" 2>/dev/null || xdotool key --window "$V" alt+F4
sleep 0.3

step "A targets the pattern window and sends; B shows it"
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
# The card window opens over the target; a person drags it aside.
xdotool mousemove --window "$C" 90 60 mousedown 1
sleep 0.2
xdotool mousemove 400 60
sleep 0.2
xdotool mousemove 800 60
sleep 0.2
xdotool mouseup 1
sleep 0.5
ok=0
for ((i = 0; i < 30; i++)); do
    shot 04-cards
    pos=$(xdotool getwindowgeometry "$C" | sed -n 's/.*Position: \([0-9-]*\),\([0-9-]*\).*/\1 \2/p')
    # Two copies of the program send Frame messages to each other: exact colours.
    # shellcheck disable=SC2086
    if "$PATTERN" check "$SHOTS/04-cards.png" $pos 180 110 exact >"$WORK/check.txt" 2>&1; then ok=1; break; fi
    sleep 0.5
done
cat "$WORK/check.txt"
[ $ok = 1 ] || fail "B's card window does not show the pattern in its exact colours"

step "A stops sending; B's card window closes"
focus "$AW"
xdotool key ctrl+s
gone=0
for ((i = 0; i < 30; i++)); do card_window_of $B 184x114 >/dev/null || { gone=1; break; }; sleep 0.2; done
[ $gone = 1 ] || fail "B's card window stays open after Stop Sending"
expect_line "$BW" "*No longer receiving cards from remote user!" B

step "A disconnects; B waits again; A's recent hosts hold B"
focus "$AW"
xdotool key ctrl+d
window_of $B "^Harlune v 1.0 - Waiting...$" 10 >/dev/null || fail "B does not wait again"
W=$(window_of $A "^Harlune v 1.0 - Connect$") || fail "A does not return to the connect screen"
focus "$W"
xdotool key ctrl+a
sleep 0.3
recent=$(xclip -o -selection primary 2>/dev/null)
[ "$recent" = "127.0.0.1 (Bea)" ] || fail "A's address box shows '$recent', not the host"
echo "    A's address box shows: $recent"
shot 05-after-disconnect

step "A connects again with B's new code; B's transcript kept the earlier partner's leaving"
CODE2=$(invitation_code) || fail "B gives no new invitation"
[ "$CODE2" != "$CODE" ] || fail "B shows the used code $CODE again"
W=$(window_of $A "^Harlune v 1.0 - Connect$") || fail "A shows no connect screen"
focus "$W"
xdotool key alt+i ctrl+a
xdotool type --delay 20 "$CODE2"
xdotool key alt+c
conversation Bea Abby
expect_line "$BW" "***Remote User Disconnected!" B
transcript "$BW" | grep -c -xF "*Connected and chatting with: Abby" | grep -qx 2 || fail "B does not greet Abby again"
# A click in the transcript drops the selection, so the lines show their colours.
xdotool mousemove --window "$BW" 300 300 click 1
sleep 0.3
shot 06-reconnected

echo "E2E PASSED (screenshots in $SHOTS)"
cleanup
exit 0
