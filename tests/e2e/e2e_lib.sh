# What the two-program tests share: start, find and drive the programs' windows
# with xdotool, read their transcripts, fail with a screenshot. Sourced after
# the script has set BUILD, WORK and SHOTS.
PIDS=()

cleanup() {
    [ -n "${E2E_KEEP:-}" ] && return
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$WORK"
}
fail() {
    echo "E2E FAILED: $*"
    import -window root "$SHOTS/failure.png" 2>/dev/null
    echo "Screenshots of this run: $SHOTS (failure.png is the screen at the moment of failure)"
    cleanup
    exit 1
}
step() { echo "--- $*"; }
trap cleanup EXIT
shot() { import -window root "$SHOTS/$1.png" 2>/dev/null; }

[ -n "${DISPLAY:-}" ] || fail "no X display; run under xvfb-run"
for tool in xdotool xclip import; do
    command -v $tool >/dev/null || fail "$tool is not installed"
done

# The window of process $1 whose caption matches $2, waiting up to $3 seconds.
window_of() {
    local i w
    for ((i = 0; i < ${3:-15} * 10; i++)); do
        w=$(xdotool search --all --onlyvisible --pid "$1" --name "$2" 2>/dev/null | head -1)
        [ -n "$w" ] && { echo "$w"; return 0; }
        sleep 0.1
    done
    return 1
}
# The card window of process $1: the only window of its picture's size.
card_window_of() {
    local w
    for w in $(xdotool search --all --onlyvisible --pid "$1" --name "" 2>/dev/null); do
        xdotool getwindowgeometry "$w" | grep -q "Geometry: $2" && { echo "$w"; return 0; }
    done
    return 1
}
focus() { xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"; sleep 0.2; }
# Drags with the left button inside window $1 from ($2,$3) to ($4,$5), slowly
# enough for the program to see every step.
drag() {
    xdotool mousemove --window "$1" "$2" "$3"
    sleep 0.1
    xdotool mousedown 1
    sleep 0.1
    xdotool mousemove --window "$1" $((($2 + $4) / 2)) $((($3 + $5) / 2))
    sleep 0.1
    xdotool mousemove --window "$1" "$4" "$5"
    sleep 0.1
    xdotool mouseup 1
    sleep 0.3
}
# Selects the whole transcript of main window $1 with the mouse, as a person
# would before pasting it, and prints it.
transcript() {
    drag "$1" 22 112 620 465
    xclip -o -selection primary 2>/dev/null
}
expect_line() {
    local i
    for ((i = 0; i < 20; i++)); do
        transcript "$1" | grep -qxF -- "$2" && { echo "    $3 shows: $2"; return 0; }
        sleep 0.5
    done
    echo "    $3's transcript:"; transcript "$1" | sed 's/^/      /'
    fail "$3 does not show the line: $2"
}
# Waits until A names partner $1 and B names partner $2 in their captions
# (followed by CAPTION_TAIL, a regular expression, when set), then sets AW and
# BW to the two main windows and puts them side by side.
conversation() {
    AW=$(window_of $A "^$1 \(127\.0\.0\.1\) - Conversation${CAPTION_TAIL:-}$") || fail "A's caption does not name $1"
    BW=$(window_of $B "^$2 \(127\.0\.0\.1\) - Conversation${CAPTION_TAIL:-}$") || fail "B's caption does not name $2"
    xdotool windowmove "$AW" 0 130
    xdotool windowmove "$BW" 632 300
    sleep 0.5
}
# Starts a program (log $1, first window named $2, the command after that) and
# waits for its window. A busy X server now and then refuses a new client, so
# a start that shows no window is tried again. Sets LAUNCHED to its pid.
launch() {
    local log=$1 title=$2 try
    shift 2
    for try in 1 2 3; do
        "$@" >"$log" 2>&1 &
        LAUNCHED=$!
        if window_of $LAUNCHED "$title" 30 >/dev/null; then
            PIDS+=($LAUNCHED)
            return 0
        fi
        kill $LAUNCHED 2>/dev/null
        echo "    $(basename "$1") showed no window (try $try): $(head -1 "$log")"
        sleep 1
    done
    fail "$(basename "$1") does not start: $(head -3 "$log")"
}
type_line() { # window, text
    xdotool mousemove --window "$1" 300 479 click 1
    focus "$1"
    xdotool type --delay 15 -- "$2"
    xdotool key Return
}

