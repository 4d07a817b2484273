#!/usr/bin/env bash
# Regenerates every picture in shots/ from a build of this tree. Two copies of
# the real program run on a private Xvfb screen (1280x1024x24) and are driven
# with xdotool the way a person would use them; ImageMagick's import takes the
# pictures. The e2e-* pictures come from the end-to-end test, run on the same
# screen afterwards.
#
#   scripts/screenshots.sh [BUILD_DIR] [SHOTS_DIR] [GUIDE_DIR]
#
# BUILD_DIR is a configured CMake tree (default: build-release); the script
# builds in it what it needs. SHOTS_DIR receives the pictures (default: shots/).
# GUIDE_DIR receives the user guide's pictures (default: data/guide/): single
# windows, cropped and stripped so that they stay small in the repository.
# SCREENSHOTS_E2E=0 leaves the e2e-* pictures alone; otherwise the whole tree is
# built, since the end-to-end test installs it.
#
# Run as root, everything runs in a network namespace of its own that holds
# only a loopback interface: the program's fixed ports 4555 and 4554 meet no
# other run, and nothing reaches beyond the machine. Settings go to a temporary
# XDG_CONFIG_HOME. The address page points at a closed loopback port, except
# for the host whose address panel is photographed: it asks a small page
# server on loopback, which answers with the caller's address. The guide's
# picture of a waiting host shows what a user sees by default: no address page,
# the computer's own address (a private one, given to the namespace's loopback
# interface for the picture) and the router's answer. Without a namespace of
# its own that host uses the address page and leaves the router alone, so that
# neither the machine's addresses nor its router end up in a picture.
#
# SHOTS_DIR and GUIDE_DIR are changed only when every picture was made. A failed
# run says which step failed and keeps its pictures, logs and a picture of the
# screen at the moment of failure in the folder it names.
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SELF=$REPO/scripts/screenshots.sh
XVFB_SCREEN="-screen 0 1280x1024x24"

if [ "${1:-}" != --inside ]; then
    BUILD=$(realpath -m "${1:-$REPO/build-release}")
    SHOTS=$(realpath -m "${2:-$REPO/shots}")
    GUIDE=$(realpath -m "${3:-$REPO/data/guide}")
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        echo "screenshots: $BUILD is not a configured build tree; configure it first:" >&2
        echo "  cmake -S $REPO -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release" >&2
        exit 2
    fi
    # shellcheck source=scripts/deps.sh
    . "$REPO/scripts/deps.sh"
    harlune_install_deps xvfb xauth xdotool xclip x11-utils imagemagick python3 iproute2 util-linux || exit 1
    echo "--- build the program in $BUILD"
    cmake --build "$BUILD" --target harlune harlune_data e2e_pattern || exit 1
    if [ "${SCREENSHOTS_E2E:-1}" != 0 ]; then
        # The test installs the tree. A target that fails to build here (a test
        # someone is still writing) matters only if it is installed, and then
        # the test names it.
        echo "--- build the whole tree for the end-to-end test"
        keep_going=-k
        grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja' "$BUILD/CMakeCache.txt" && keep_going="-k 0"
        log=$BUILD/screenshots-build.log
        # shellcheck disable=SC2086 # two words for ninja
        cmake --build "$BUILD" -- $keep_going >"$log" 2>&1 ||
            echo "screenshots: some targets did not build (see $log); going on" >&2
    fi
    if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
        # shellcheck disable=SC2016 # expanded by the inner shell
        SCREENSHOTS_PRIVATE_NET=1 exec unshare -n -- bash -c \
            'ip link set lo up && exec xvfb-run -a -s "$1" bash "$2" --inside "$3" "$4" "$5"' \
            screenshots "$XVFB_SCREEN" "$SELF" "$BUILD" "$SHOTS" "$GUIDE"
    fi
    echo "screenshots: no network namespace (needs root); ports 4555 and 4554 must be free" >&2
    exec xvfb-run -a -s "$XVFB_SCREEN" bash "$SELF" --inside "$BUILD" "$SHOTS" "$GUIDE"
fi

# ---------------------------------------------------------------- on the screen
BUILD=$2
SHOTS=$3
GUIDE=$4
WORK=$(mktemp -d /tmp/harlune-shots.XXXXXX)
NEW=$WORK/shots
NEW_GUIDE=$WORK/guide
mkdir -p "$NEW" "$NEW_GUIDE"
PIDS=()

cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    PIDS=()
}
fail() {
    echo "SCREENSHOTS FAILED: $*"
    import -window root "$WORK/failure.png" 2>/dev/null
    cleanup
    echo "Pictures, logs and the screen at the failure (failure.png) are in $WORK; $SHOTS and $GUIDE are unchanged."
    exit 1
}
trap cleanup EXIT
# Ends one process that this script started.
stop() {
    local p kept=()
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
    PIDS=("${kept[@]}")
}
step() { echo "--- $*"; }

for tool in xdotool xclip import convert compare display python3; do
    command -v $tool >/dev/null || fail "$tool is not installed"
done
[ -x "$BUILD/bin/harlune" ] || fail "$BUILD/bin/harlune is not built"

# Takes the whole screen, or one window ($2), with the pointer out of the way.
shot() {
    xdotool mousemove 1279 1023
    sleep 0.4
    import -window "${2:-root}" "$NEW/$1.png" || fail "cannot take $1.png"
    echo "    $1.png"
}
# Stores a picture for the user guide: stripped of its metadata and
# compressed hard, since it lives in the repository and ships with the program.
guide_picture() { # source picture, name
    convert "$1" -strip -define png:compression-level=9 -define png:exclude-chunks=date,time \
        "$NEW_GUIDE/$2.png" || fail "cannot make guide/$2.png"
    echo "    guide/$2.png"
}
# One window, for the user guide.
guide_shot() { # name, window
    xdotool mousemove 1279 1023
    sleep 0.4
    import -window "$2" "$WORK/guide-$1.png" || fail "cannot take guide/$1.png"
    guide_picture "$WORK/guide-$1.png" "$1"
}
# The window of process $1 (any process when empty) whose caption matches $2,
# waiting up to $3 seconds.
window_of() {
    local i w
    for ((i = 0; i < ${3:-15} * 10; i++)); do
        w=$(xdotool search --all --onlyvisible ${1:+--pid "$1"} --name "$2" 2>/dev/null | head -1)
        [ -n "$w" ] && { echo "$w"; return 0; }
        sleep 0.1
    done
    return 1
}
# A visible window of process $1 other than its main window $2 and without a
# caption of its own (the target and card windows), waiting up to $3 seconds.
other_window_of() {
    local i w
    for ((i = 0; i < ${3:-10} * 10; i++)); do
        for w in $(xdotool search --all --onlyvisible --pid "$1" --name "" 2>/dev/null); do
            [ "$w" = "$2" ] && continue
            case "$(xdotool getwindowname "$w" 2>/dev/null)" in
            harlune-* | "") echo "$w"; return 0 ;;
            esac
        done
        sleep 0.1
    done
    return 1
}
focus() { xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"; sleep 0.2; }
# Sets X, Y, WIDTH and HEIGHT to the geometry of window $1.
geometry() { eval "$(xdotool getwindowgeometry --shell "$1")"; }
# Starts a program (log $1, first window's caption $2, the command after that)
# and waits for that window. A busy X server now and then refuses a new
# client, so a start that shows no window is tried again. Sets LAUNCHED.
launch() {
    local log=$1 title=$2 try
    shift 2
    for try in 1 2 3; do
        "$@" >"$log" 2>&1 &
        LAUNCHED=$!
        if window_of $LAUNCHED "$title" 30 >/dev/null; then
            PIDS+=("$LAUNCHED")
            return 0
        fi
        kill $LAUNCHED 2>/dev/null
        echo "    $(basename "$log") showed no window (try $try): $(head -1 "$log")"
        sleep 1
    done
    fail "$(basename "$log") does not start: $(head -3 "$log")"
}
# The chat controls sit at the bottom of the main window: the input line 91
# pixels above its lower edge, the two quick-chat lists 69 above it.
type_line() { # window, text
    geometry "$1"
    xdotool mousemove --window "$1" 300 $((HEIGHT - 91)) click 1
    focus "$1"
    xdotool type --delay 15 -- "$2"
    xdotool key Return
    sleep 0.4
}
# Drags with the left button from ($1,$2) to ($3,$4) on the screen, slowly
# enough for the program to see every step.
drag() {
    xdotool mousemove "$1" "$2"
    sleep 0.1
    xdotool mousedown 1
    sleep 0.1
    xdotool mousemove $((($1 + $3) / 2)) $((($2 + $4) / 2))
    sleep 0.1
    xdotool mousemove "$3" "$4"
    sleep 0.1
    xdotool mouseup 1
    sleep 0.3
}
# Waits until the transcript of main window $1 shows line $2: selects the
# transcript with the mouse, as a person would, and reads the X selection.
# The transcript reaches from 112 pixels below the window's top to 105 above
# its bottom.
expect_line() {
    local i
    for ((i = 0; i < 20; i++)); do
        geometry "$1"
        drag $((X + 22)) $((Y + 112)) $((X + WIDTH - 28)) $((Y + HEIGHT - 105))
        xclip -o -selection primary 2>/dev/null | grep -qxF -- "$2" && return 0
        sleep 0.4
    done
    fail "the transcript does not show: $2"
}

# A poker table under the target and card windows: felt, pot, five cards on
# the board and two in the player's hand.
draw_table() {
    local table card chip x colour
    table=(-size 1280x1024 xc:'#262638' -fill '#5a3d1e' -draw 'ellipse 640,500 560,392 0,360'
        -fill '#156b30' -draw 'ellipse 640,500 536,368 0,360' -font DejaVu-Sans-Bold
        -fill white -pointsize 16 -annotate +600+245 "Pot: \$320" -stroke white)
    for chip in '600 #c8202a' '618 #d4502a' '636 #d8862a' '654 #d8a02a' '672 #c8202a'; do
        x=${chip% *} colour=${chip#* }
        table+=(-fill "$colour" -draw "circle $x,288 $x,276")
    done
    table+=(-stroke none)
    for card in '490 420 A ♠ black' '552 420 K ♥ #cc0000' '614 420 Q ♦ #cc0000' '676 420 10 ♣ black' \
        '738 420 4 ♥ #cc0000' '576 640 J ♥ #cc0000' '636 640 9 ♠ black'; do
        read -r x y rank suit colour <<<"$card"
        table+=(-fill white -stroke '#8a8a8a' -draw "roundrectangle $x,$y $((x + 56)),$((y + 80)) 5,5" -stroke none
            -fill "$colour" -pointsize 18 -annotate "+$((x + 5))+$((y + 21))" "$rank"
            -pointsize 32 -annotate "+$((x + 16))+$((y + 66))" "$suit")
    done
    table+=(-fill white -pointsize 16 -annotate +585+750 "You  \$1,450")
    convert "${table[@]}" "$1"
}
# The board cards, and the target rectangle that covers them with a margin.
TARGET_X=480 TARGET_Y=410 TARGET_W=326 TARGET_H=102

step "two copies of the program with settings of their own"
mkdir -p "$WORK/bin" "$WORK/config/Harlune"
for side in a b; do cp "$BUILD/bin/harlune" "$WORK/bin/harlune-$side" || fail "cannot copy the program"; done
for f in "$REPO"/data/*; do
    name=$(basename "$f")
    # The build file, the guide's template and its pictures are nothing the
    # program reads.
    [ -d "$f" ] && continue
    case "$name" in CMakeLists.txt | *.in) continue ;; esac
    cp "$BUILD/bin/$name" "$WORK/bin/" || fail "the data file $name is not staged in $BUILD/bin"
done
# The copies find Webling in the build tree.
export LD_LIBRARY_PATH=$BUILD/bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export XDG_CONFIG_HOME=$WORK/config
export ASAN_OPTIONS=detect_leaks=0
python3 -c '
import http.server
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/ip.asp":
            self.send_error(404)
            return
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        print("answered", flush=True)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Page)
print(server.server_address[1], flush=True)
server.serve_forever()
' >"$WORK/ip-page.port" 2>"$WORK/ip-page.log" &
PIDS+=("$!")
for ((i = 0; i < 50; i++)); do [ -s "$WORK/ip-page.port" ] && break; sleep 0.1; done
IP_PAGE_PORT=$(head -1 "$WORK/ip-page.port")
[ -n "$IP_PAGE_PORT" ] || fail "the address page server does not start: $(head -3 "$WORK/ip-page.log")"
# Bea hosts and shows her address; Abe connects, named already, with a target
# size that covers the board.
printf '[General]\nWebSite=127.0.0.1:%s\n' "$IP_PAGE_PORT" >"$XDG_CONFIG_HOME/Harlune/harlune-b.conf"
printf '[General]\nWebSite=127.0.0.1:1\nNickName=Abe\nLastTargetWidth=%s\nLastTargetHeight=%s\n' \
    $TARGET_W $TARGET_H >"$XDG_CONFIG_HOME/Harlune/harlune-a.conf"

step "first start: the chat-name dialog and the connect screen"
launch "$WORK/harlune-b.log" "^Set Chat Name$" "$WORK/bin/harlune-b"
B=$LAUNCHED
W=$(window_of $B "^Set Chat Name$") || fail "B shows no chat-name dialog"
shot name-dialog
focus "$W"
xdotool type --delay 20 Bea
xdotool key Return
W=$(window_of $B "^Harlune v 1.0 - Connect$") || fail "B shows no connect screen"
shot connect
focus "$W"
xdotool key alt+s
sleep 0.5
shot connect-host "$W"

step "the host waits and shows its address; a click copies it"
xdotool key alt+r
BW=$(window_of $B "^Harlune v 1.0 - Waiting...$") || fail "B does not wait for a client"
for ((i = 0; i < 100; i++)); do grep -q answered "$WORK/ip-page.port" && break; sleep 0.1; done
grep -q answered "$WORK/ip-page.port" || fail "the waiting host does not ask for its address"
sleep 1
shot address-panel
# The status label fills the middle of the connecting panel, which sits
# centred in the window.
geometry "$BW"
xdotool mousemove --window "$BW" $((WIDTH / 2)) $((HEIGHT / 2 - 12)) click 1
sleep 0.3
[ "$(xclip -o -selection clipboard 2>/dev/null)" = 127.0.0.1 ] || fail "a click on the address does not copy 127.0.0.1"
shot address-copied

step "Abe connects; the two chat"
launch "$WORK/harlune-a.log" "^Harlune v 1.0 - Connect$" "$WORK/bin/harlune-a"
A=$LAUNCHED
W=$(window_of $A "^Harlune v 1.0 - Connect$") || fail "A shows no connect screen"
focus "$W"
xdotool type --delay 20 127.0.0.1
sleep 0.3
guide_shot connect "$W"
xdotool key alt+c
AW=$(window_of $A "^Bea \(127\.0\.0\.1\) - Conversation$") || fail "A's caption does not name Bea"
BW=$(window_of $B "^Abe \(127\.0\.0\.1\) - Conversation$") || fail "B's caption does not name Abe"
xdotool windowmove "$AW" 0 40
xdotool windowmove "$BW" 632 300
sleep 0.5
type_line "$AW" "hi Bea, can you see my table?"
expect_line "$BW" "<Abe> hi Bea, can you see my table?"
type_line "$BW" "not yet, send me your cards"
focus "$BW"
xdotool key F3
expect_line "$AW" "*Bea requests you to share your cards!"

step "the card table, the card window without data, the target window and its help"
draw_table "$WORK/table.png" || fail "cannot draw the card table"
display -geometry +0+0 -borderwidth 0 -title "card table" "$WORK/table.png" >"$WORK/display.log" 2>&1 &
TABLE=$!
PIDS+=("$TABLE")
# ImageMagick's display names no process on its window: find it by its caption.
window_of "" "^card table$" >/dev/null || fail "the card table does not show: $(head -2 "$WORK/display.log")"
focus "$BW"
xdotool key ctrl+r
C=$(other_window_of $B "$BW") || fail "Show Received Cards Window shows no card window"
xdotool windowmove "$C" 900 60
sleep 0.5
shot cardwindow_nodata
focus "$AW"
xdotool key ctrl+t
T=$(other_window_of $A "$AW") || fail "Set Target Area shows no target window"
geometry "$T"
if [ "${WIDTH}x$HEIGHT" != "${TARGET_W}x$TARGET_H" ]; then
    # The remembered size did not take; size it by its border instead.
    xdotool windowsize "$T" $TARGET_W $TARGET_H
    sleep 0.3
    geometry "$T"
fi
# A person drags the target window over the board by its hatch.
drag $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) $((TARGET_X + WIDTH / 2)) $((TARGET_Y + HEIGHT / 2))
geometry "$T"
[ "$X,$Y" = "$TARGET_X,$TARGET_Y" ] || fail "the target window went to $X,$Y, not over the board"
CARD_SIZE=$((WIDTH + 4))x$((HEIGHT + 4))
shot target
# The guide shows the target window with the table around it: the pot above,
# the player's own cards below.
guide_picture "$NEW/target.png[$((WIDTH + 200))x$((HEIGHT + 430))+$((X - 100))+$((Y - 180))]" target
focus "$T"
xdotool key alt+h
H=$(window_of $A "^Target Window Help$") || fail "Help shows no target window help"
shot targethelp
focus "$H"
xdotool key alt+c
sleep 0.3
focus "$T"
xdotool key alt+o
sleep 0.3

step "Abe sends the board; Bea's card window shows it"
focus "$BW"
xdotool key F5
for ((i = 0; i < 50; i++)); do
    geometry "$C"
    [ "${WIDTH}x$HEIGHT" = "$CARD_SIZE" ] && break
    sleep 0.2
done
[ "${WIDTH}x$HEIGHT" = "$CARD_SIZE" ] || fail "B's card window is ${WIDTH}x$HEIGHT, not the picture's $CARD_SIZE"
sleep 1
shot cardwindow
stop $TABLE

step "Abe stops sending; the transcript and the quick-chat list"
type_line "$AW" "psr"
expect_line "$BW" "*Abe suggests that you raise."
type_line "$BW" "brb"
expect_line "$AW" "*Bea will be right back."
# The guide's picture: the conversation, and the card window floating just
# above its top-right corner. The two windows are put together at their places
# on the screen; what lies between them stays transparent.
geometry "$C"
C_W=$WIDTH C_H=$HEIGHT
geometry "$BW"
xdotool windowmove "$C" $((X + WIDTH - C_W - 24)) $((Y - C_H - 10))
sleep 0.5
xdotool windowraise "$BW"
xdotool mousemove --window "$BW" 300 $((HEIGHT / 2)) click 1
xdotool mousemove 1279 1023
sleep 0.4
import -window "$BW" "$WORK/guide-chat.png" || fail "cannot take the chat window for the guide"
import -window "$C" "$WORK/guide-cards.png" || fail "cannot take the card window for the guide"
convert -size "${WIDTH}x$((HEIGHT + C_H + 10))" xc:none "$WORK/guide-chat.png" -geometry +0+$((C_H + 10)) -composite \
    "$WORK/guide-cards.png" -geometry +$((WIDTH - C_W - 24))+0 -composite "$WORK/guide-chat-cards.png" ||
    fail "cannot put the chat and card windows together"
guide_picture "$WORK/guide-chat-cards.png" chat-cards
focus "$AW"
xdotool key ctrl+s
expect_line "$BW" "*No longer receiving cards from remote user!"
# A click in the transcript drops the selection, so the lines show their colours.
geometry "$BW"
xdotool mousemove --window "$BW" 300 $((HEIGHT / 2)) click 1
xdotool windowraise "$BW"
shot chat "$BW"
xdotool windowmove "$BW" 632 40
sleep 0.3
geometry "$BW"
# Bea picks the Poker list and opens its entries.
xdotool mousemove --window "$BW" 60 $((HEIGHT - 69)) click 1
sleep 0.3
xdotool key Escape
focus "$BW"
xdotool key Down
sleep 0.2
xdotool mousemove --window "$BW" 400 $((HEIGHT - 69)) click 1
P=$(other_window_of $B "$BW" 5) || fail "the quick-chat list does not open"
# The picture holds the window and the list that hangs below it.
eval "$(xdotool getwindowgeometry --shell "$P" | sed 's/^/P_/')"
BOTTOM=$((P_Y + P_HEIGHT > Y + HEIGHT ? P_Y + P_HEIGHT : Y + HEIGHT))
xdotool mousemove 1279 1023
sleep 0.4
import -window root -crop "${WIDTH}x$((BOTTOM - Y))+$X+$Y" +repage "$NEW/chat_popup.png" || fail "cannot take chat_popup.png"
echo "    chat_popup.png"
xdotool key Escape

step "the reference documents"
focus "$AW"
xdotool key F9
V=$(window_of $A "^5 Card Poker Hand Strength$") || fail "F9 shows no hand-strength chart"
xdotool windowraise "$V"
shot viewer-poker "$V"
focus "$AW"
xdotool key F11
V=$(window_of $A "^The Art of Sit & Go War$") || fail "F11 shows no sit-and-go article"
xdotool windowraise "$V"
shot viewer-sng "$V"
stop $A
stop $B

step "the guide's waiting host: the panel as a user sees it by default"
if [ "${SCREENSHOTS_PRIVATE_NET:-0}" = 1 ]; then
    ip addr add 192.168.1.23/24 dev lo || fail "cannot give the private network a home address"
    printf '[General]\nNickName=Cid\nLastConnect=2\n' >"$XDG_CONFIG_HOME/Harlune/harlune-c.conf"
else
    printf '[General]\nNickName=Cid\nLastConnect=2\nWebSite=127.0.0.1:%s\nPortMapping=0\n' "$IP_PAGE_PORT" \
        >"$XDG_CONFIG_HOME/Harlune/harlune-c.conf"
fi
cp "$WORK/bin/harlune-a" "$WORK/bin/harlune-c" || fail "cannot copy the program"
launch "$WORK/harlune-c.log" "^Harlune v 1.0 - Connect$" "$WORK/bin/harlune-c"
W=$(window_of $LAUNCHED "^Harlune v 1.0 - Connect$") || fail "C shows no connect screen"
focus "$W"
xdotool key alt+r
CW=$(window_of $LAUNCHED "^Harlune v 1.0 - Waiting...$") || fail "C does not wait for a client"
# The router's answer comes a few seconds after the address: wait until the
# panel has changed and then stayed the same for a while.
xdotool mousemove 1279 1023
sleep 0.5
import -window "$CW" "$WORK/waiting-0.png"
changed=0
for ((i = 1; i <= 40; i++)); do
    sleep 0.5
    import -window "$CW" "$WORK/waiting-$i.png"
    if [ "$(compare -metric AE "$WORK/waiting-$((i - 1)).png" "$WORK/waiting-$i.png" null: 2>&1)" != 0 ]; then
        changed=1
    elif [ $changed = 1 ]; then
        break
    fi
done
if [ "${SCREENSHOTS_PRIVATE_NET:-0}" = 1 ] && [ $changed = 0 ]; then
    fail "the waiting host shows no answer from the router"
fi
guide_shot waiting "$CW"
cleanup
# The end-to-end test expects a network of loopback only.
[ "${SCREENSHOTS_PRIVATE_NET:-0}" = 1 ] && ip addr del 192.168.1.23/24 dev lo

E2E_NAMES=()
if [ "${SCREENSHOTS_E2E:-1}" != 0 ]; then
    step "the end-to-end test takes its pictures"
    bash "$REPO/tests/e2e/e2e_two_programs.sh" "$BUILD" "$BUILD/bin/e2e_pattern" >"$WORK/e2e.log" 2>&1 ||
        fail "the end-to-end test failed: $(grep -m1 'E2E FAILED' "$WORK/e2e.log"); its log is $WORK/e2e.log"
    # Its pictures are numbered in the order it takes them: 01-b-waiting.png
    # becomes e2e-b-waiting.png.
    for f in "$BUILD"/e2e-shots/*.png; do
        name=$(basename "$f" .png)
        name=e2e-${name#*-}
        cp "$f" "$NEW/$name.png" || fail "cannot copy $f"
        E2E_NAMES+=("$name")
        echo "    $name.png"
    done
    [ ${#E2E_NAMES[@]} -gt 0 ] || fail "the end-to-end test took no pictures"
fi

step "store the pictures in $SHOTS"
mkdir -p "$SHOTS"
# Pictures of steps the end-to-end test no longer takes go.
[ ${#E2E_NAMES[@]} -gt 0 ] && rm -f "$SHOTS"/e2e-*.png
made=("$NEW"/*.png)
cp "${made[@]}" "$SHOTS"/ || fail "cannot write to $SHOTS"
mkdir -p "$GUIDE"
guide_made=("$NEW_GUIDE"/*.png)
cp "${guide_made[@]}" "$GUIDE"/ || fail "cannot write to $GUIDE"
rm -rf "$WORK"
echo "SCREENSHOTS DONE: ${#made[@]} pictures in $SHOTS, ${#guide_made[@]} in $GUIDE"
