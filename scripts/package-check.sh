#!/usr/bin/env bash
# Builds the .deb from a Release tree, installs it with its declared
# dependencies, starts the installed program on a private X display and checks
# that its first window appears, then removes the package again.
#   scripts/package-check.sh BUILD_DIR
set -uo pipefail
build=$1
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
cd "$build" || exit 1
rm -f harlune_*.deb
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; echo "PACKAGE: cpack failed"; exit 1; }
deb=$(ls harlune_*.deb)
echo "PACKAGE: built $deb"
dpkg-deb -I "$deb" | sed -n 's/^ Depends:/PACKAGE: depends on:/p'
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "./$deb" >apt.log 2>&1 || { cat apt.log; echo "PACKAGE: install failed"; exit 1; }
home=$(mktemp -d)
rc=0
HOME=$home XDG_CONFIG_HOME=$home/.config xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
    /usr/bin/harlune >"$HOME/harlune.log" 2>&1 &
    pid=$!
    for i in $(seq 1 100); do
        if xdotool search --all --onlyvisible --pid $pid --name "^Set Chat Name$" >/dev/null 2>&1; then
            echo "PACKAGE: the installed program shows its first window"
            kill $pid
            exit 0
        fi
        sleep 0.1
    done
    cat "$HOME/harlune.log"
    kill $pid 2>/dev/null
    exit 1' || { echo "PACKAGE: the installed program did not show its window"; rc=1; }
[ -f /usr/share/harlune/connected.wav ] || { echo "PACKAGE: data files missing"; rc=1; }
DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq harlune >/dev/null 2>&1
rm -rf "$home"
exit $rc
