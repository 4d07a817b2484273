#!/usr/bin/env bash
# Runs ./test.sh (or another command) in a clean clone of the repository inside a
# freshly unpacked Debian 12 (bookworm) chroot that holds only what a new CI machine
# holds, so that a missing install step shows here and not first on CI.
#
#   scripts/fresh-check.sh [options] [REF]
#
#   REF                 branch, tag or commit of this repository to clone (default: main;
#                       only committed work is checked, never the work tree)
#   --command "CMD"     run CMD (with bash, in the clone) instead of ./test.sh
#   --rebuild-base      build the cached base root anew even when one is there
#   --keep              leave the root (and the log) behind for a look; mounts are
#                       still all undone
#   --quiet             only write the log, do not stream it to the terminal
#   --tail N            how many last lines of the log to print at the end (default 40)
#
# Environment: HARLUNE_FRESH_CACHE (default /var/cache/harlune-fresh) holds the base
# tarball, the logs and, while a run lasts, its root; HARLUNE_FRESH_MIRROR and
# HARLUNE_FRESH_SECURITY_MIRROR override the mirrors read from this machine's apt set-up.
#
# Needs root (debootstrap, chroot, mounts, namespaces) and the apt mirror; installs
# debootstrap and zstd on this machine when they are missing. A developer tool, not a
# CI step: a full ./test.sh run takes as long as CI's.
# Run nothing else that tests beside it: the root shares this machine's network
# namespace (apt needs it), so its X servers' abstract sockets (:99 and up) and its
# loopback ports meet those of a test run outside, and both runs then fail.
#
# What the root holds, and why:
# - debootstrap's default variant (Priority required + important: apt, iproute2,
#   nftables, procps, systemd, ...). A real new machine is a full Debian system, not
#   minbase; the important set is what every installed Debian has.
# - plus, without recommends, the packages a new machine is said to have: the list in
#   NEW_MACHINE_PACKAGES below. Leaving recommends out makes the root, if anything,
#   poorer than a real machine, so that a package the project needs but does not
#   install is missed here first.
# - no sudo: the new machines run everything as root and do not have it.
# - the apt lists are removed after the base is built, so the first apt-get install
#   in a run needs its own apt-get update, as on a new machine.
#
# How a run is kept apart from this machine and from earlier runs:
# - each run unpacks a new copy of the cached base, so no earlier run's packages,
#   build trees or /tmp files are seen;
# - the chroot runs in its own mount and PID namespaces: every mount it (or a test)
#   makes lives only there and goes away with it, even after kill -9, and every
#   process a test leaves running is killed when the command ends;
# - the command gets a clean environment (env -i with PATH, HOME, LANG, CI=true, TERM)
#   and no standard input, as on CI.
set -euo pipefail

readonly SUITE=bookworm
# Bump when the way the base is built changes, so that cached bases are rebuilt.
readonly BASE_RECIPE=2
readonly NEW_MACHINE_PACKAGES=(
  g++ cmake libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy cppcheck
  clangd bear gdb valgrind heaptrack git python3 ca-certificates
)
readonly CHROOT_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
readonly CLONE_IN_ROOT=/root/harlune

die() { echo "fresh-check: $*" >&2; exit 2; }
note() { echo "fresh-check: $*" >&2; }

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }

ref=main
command=./test.sh
rebuild_base=0
keep=0
quiet=0
tail_lines=40
ref_given=0
while [ $# -gt 0 ]; do
  case $1 in
    --command) [ $# -ge 2 ] || die "--command needs a value"; command=$2; shift 2 ;;
    --command=*) command=${1#--command=}; shift ;;
    --rebuild-base) rebuild_base=1; shift ;;
    --keep) keep=1; shift ;;
    --quiet) quiet=1; shift ;;
    --tail) [ $# -ge 2 ] || die "--tail needs a value"; tail_lines=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) die "unknown option $1 (see --help)" ;;
    *) [ $ref_given -eq 0 ] || die "only one REF, please"; ref=$1; ref_given=1; shift ;;
  esac
done
[[ $tail_lines =~ ^[0-9]+$ ]] || die "--tail wants a number"
[ "$(id -u)" -eq 0 ] || die "run as root: debootstrap, chroot and mounts need it"

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
cache=${HARLUNE_FRESH_CACHE:-/var/cache/harlune-fresh}
case $cache in
  /*) ;;
  *) die "HARLUNE_FRESH_CACHE must be an absolute path" ;;
esac
# The cache must not be inside the repository: a clone or a `git status` there would
# see it, and the root would hold a copy of itself.
case "$cache/" in
  "$repo"/*) die "HARLUNE_FRESH_CACHE ($cache) must be outside the repository" ;;
esac
# Mount targets are read back from findmnt, which escapes blanks; keep paths plain.
[[ $cache =~ ^[A-Za-z0-9/._-]+$ ]] || die "HARLUNE_FRESH_CACHE must be a plain path (letters, digits, / . _ -)"

sha=$(git -C "$repo" rev-parse --verify --quiet "$ref^{commit}") || die "no commit named $ref in $repo"

# ---------------------------------------------------------------- host tools

need_host_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  note "installing on this machine: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
need_host_packages debootstrap zstd
for tool in unshare chroot findmnt tar zstd git debootstrap; do
  command -v "$tool" >/dev/null || die "$tool is missing on this machine"
done

# ---------------------------------------------------------------- mirrors

# Prints the first URI that this machine's apt set-up uses for suite $1, from the
# deb822 .sources files or the one-line .list files; nothing when none does.
apt_uri_for_suite() {
  local suite=$1 f found=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    found+=$(awk -v want="$suite" '
      BEGIN { RS = ""; FS = "\n" }
      {
        uri = ""; suites = ""; types = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^[ \t]*#/) continue
          key = tolower(line); sub(/:.*/, "", key)
          val = line; sub(/^[^:]*:[ \t]*/, "", val)
          if (key == "uris") uri = val
          else if (key == "suites") suites = val
          else if (key == "types") types = val
          else if (key == "enabled") enabled = tolower(val)
        }
        if (enabled == "no" || types !~ /(^|[ \t])deb([ \t]|$)/) next
        n = split(suites, s, /[ \t]+/)
        for (j = 1; j <= n; j++) if (s[j] == want) { split(uri, u, /[ \t]+/); print u[1]; exit }
      }' "$f")$'\n'
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    found+=$(awk -v want="$suite" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == want) { print $i; exit }
      }' "$f")$'\n'
  done
  found=$(printf '%s' "$found" | sed '/^$/d')
  printf '%s\n' "${found%%$'\n'*}"
}

mirror=${HARLUNE_FRESH_MIRROR:-$(apt_uri_for_suite "$SUITE")}
security_mirror=${HARLUNE_FRESH_SECURITY_MIRROR:-$(apt_uri_for_suite "$SUITE-security")}
[ -n "$mirror" ] || die "found no apt source for $SUITE on this machine; set HARLUNE_FRESH_MIRROR"

# ---------------------------------------------------------------- running in a root

# Runs as pid 1 of the private mount and PID namespace that run_in_root makes: mounts
# what a booted machine has, runs the command chrooted, then kills what the command
# left running and undoes the mounts. Everything here is also undone by the kernel
# when the namespace goes, so a kill -9 of the whole thing leaves nothing mounted.
# shellcheck disable=SC2317 # it runs in another shell, through run_in_root
chroot_session() {
  set -euo pipefail
  # Not local: the EXIT trap that unmounts runs after this function has returned.
  session_root=$1
  local root=$1 term=$2 workdir=$3 status=0
  shift 3

  unmount_below() {
    local dir=$1 pass target
    # Children before parents; a path can hold stacked mounts, hence the passes.
    for pass in 1 2 3 4 5 6 7 8 9 10; do
      mapfile -t targets < <(findmnt -rn -o TARGET | awk -v r="$dir" '$0 == r || index($0, r "/") == 1' | sort -r)
      [ ${#targets[@]} -eq 0 ] && return 0
      for target in "${targets[@]}"; do
        if [ "$pass" -lt 8 ]; then umount "$target" 2>/dev/null || true; else umount -l "$target" 2>/dev/null || true; fi
      done
    done
    [ -z "$(findmnt -rn -o TARGET | awk -v r="$dir" '$0 == r || index($0, r "/") == 1')" ]
  }
  end_session() {
    # Daemons that the tests started and left (dbus, Xvfb, nginx...) would keep
    # files open below the root; as pid 1 here, kill -1 reaches exactly them.
    kill -KILL -1 2>/dev/null || true
    sleep 0.2
    unmount_below "$session_root" || echo "fresh-check: some mounts below $session_root stayed (they go with the namespace)" >&2
  }
  trap end_session EXIT

  # `ip netns exec` makes / a slave mount: inside the chroot / must be a mount point.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --bind /dev "$root/dev"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
  mount -t tmpfs -o mode=0755,nosuid,nodev run "$root/run"
  # Debian's /var/lock points at /run/lock, which a booted machine makes at start.
  mkdir -m 1777 "$root/run/lock"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$root/tmp"

  chroot "$root" /usr/bin/env -i -C "$workdir" PATH="$CHROOT_PATH" HOME=/root LANG=C.UTF-8 CI=true \
    TERM="$term" DEBIAN_FRONTEND=noninteractive "$@" </dev/null || status=$?
  return "$status"
}

# run_in_root ROOT WORKDIR CMD...: runs CMD in ROOT, in WORKDIR, as described above.
# SIGINT and SIGQUIT are reset to their defaults because a background job of a
# non-interactive shell starts with them ignored, and the tests would inherit that.
run_in_root() {
  local root=$1 workdir=$2
  shift 2
  env --default-signal=INT,QUIT \
    unshare --mount --propagation private --pid --fork --kill-child -- \
    bash -c "CHROOT_PATH=$CHROOT_PATH; $(declare -f chroot_session); chroot_session \"\$@\"" \
    chroot_session "$root" "${TERM:-dumb}" "$workdir" "$@"
}

# Prints the mounts of this (the host's) namespace below $1, if any.
host_mounts_below() {
  findmnt -rn -o TARGET | awk -v r="$1" '$0 == r || index($0, r "/") == 1'
}

# Writes the apt sources, hosts and DNS of a root: those of a Debian 12 machine that
# uses the same mirrors as this one.
configure_root() {
  local root=$1
  rm -f "$root/etc/apt/sources.list"
  {
    printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n' "$mirror" "$SUITE" "$SUITE"
    printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    if [ -n "$security_mirror" ]; then
      printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\n' "$security_mirror" "$SUITE"
      printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    fi
  } >"$root/etc/apt/sources.list.d/debian.sources"
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  rm -f "$root/etc/resolv.conf"
  cat /etc/resolv.conf >"$root/etc/resolv.conf"
}

# ---------------------------------------------------------------- clean-up

root=""
run_pid=""
tail_pid=""
base_build=""
# shellcheck disable=SC2317 # it runs through the EXIT trap
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  # Killing unshare kills (--kill-child) pid 1 of the namespace, and with it every
  # process of the run; the namespace's mounts go with the last of them.
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -KILL "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  if [ -n "$tail_pid" ]; then kill "$tail_pid" 2>/dev/null || true; wait "$tail_pid" 2>/dev/null || true; fi
  local dir
  for dir in "$root" "$base_build"; do
    if [ -z "$dir" ] || [ ! -d "$dir" ]; then continue; fi
    # Give processes being killed a moment to let go of the root.
    local _ p busy
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      busy=0
      for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$dir" ] && { busy=1; kill -KILL "${p#/proc/}" 2>/dev/null || true; }
      done
      [ "$busy" -eq 0 ] && break
      sleep 0.5
    done
    if [ -n "$(host_mounts_below "$dir")" ]; then
      note "mounts are left below $dir, not removing it:"
      host_mounts_below "$dir" >&2
      [ "$rc" -ne 0 ] || rc=1
    elif [ "$keep" -eq 1 ] && [ "$dir" = "$root" ]; then
      note "kept the root at $dir (chroot $dir /bin/bash to look; mount /proc etc. yourself)"
    else
      note "removing $dir"
      rm -rf --one-file-system "$dir"
    fi
  done
  exit "$rc"
}
trap cleanup EXIT
trap 'note "interrupted, cleaning up"; exit 130' INT
trap 'note "terminated, cleaning up"; exit 143' TERM
trap 'note "hung up, cleaning up"; exit 129' HUP

mkdir -p "$cache/logs" "$cache/runs"

# ---------------------------------------------------------------- the base

arch=$(dpkg --print-architecture)
key=$(printf '%s\n' "$BASE_RECIPE" "$SUITE" "$arch" "$mirror" "$security_mirror" "${NEW_MACHINE_PACKAGES[@]}" |
  sha256sum | cut -c1-12)
base_tar=$cache/base-$SUITE-$arch-$key.tar.zst

build_base() {
  local started=$SECONDS log
  log=$cache/logs/base-$SUITE-$key-$(date +%Y%m%d-%H%M%S).log
  base_build=$(mktemp -d "$cache/base-build.XXXXXX")
  # mktemp makes it 0700, and it becomes the chroot's /: users such as _apt and
  # nobody must get through it.
  chmod 755 "$base_build"
  note "building the base root in $base_build from $mirror (log: $log)"
  # debootstrap mounts /proc and /sys in the target itself; a private mount
  # namespace keeps those from outliving an interrupted build.
  unshare --mount --propagation private -- \
    debootstrap --arch="$arch" "$SUITE" "$base_build" "$mirror" >>"$log" 2>&1 ||
    { tail -20 "$log" >&2; die "debootstrap failed (log: $log)"; }
  configure_root "$base_build"
  run_in_root "$base_build" / /bin/bash -c \
    'apt-get clean && apt-get update -q && apt-get install -y -q --no-install-recommends "$@" && apt-get clean && rm -rf /var/lib/apt/lists/*' \
    install "${NEW_MACHINE_PACKAGES[@]}" >>"$log" 2>&1 ||
    { tail -20 "$log" >&2; die "installing the new-machine packages failed (log: $log)"; }
  printf 'built %s from %s\npackages: %s\n' "$(date -u +%FT%TZ)" "$mirror" "${NEW_MACHINE_PACKAGES[*]}" \
    >"$base_build/etc/harlune-fresh-base"
  [ -z "$(host_mounts_below "$base_build")" ] || die "mounts were left below $base_build"
  # Written under a temporary name so that an interrupted build leaves no half tarball.
  tar -C "$base_build" --numeric-owner --xattrs --xattrs-include='*' -I 'zstd -T0 -3 -q' \
    -cf "$base_tar.part" .
  mv "$base_tar.part" "$base_tar"
  rm -rf --one-file-system "$base_build"
  base_build=""
  note "base built in $((SECONDS - started)) s: $base_tar ($(du -h "$base_tar" | cut -f1))"
}

# One base build at a time, and no run unpacks a base that another run is writing.
exec 9>"$cache/base.lock"
flock 9
if [ $rebuild_base -eq 1 ] || [ ! -f "$base_tar" ]; then
  rm -f "$base_tar"
  build_base
fi
flock -u 9
exec 9>&-

# ---------------------------------------------------------------- the run

started=$SECONDS
stamp=$(date +%Y%m%d-%H%M%S)
log=$cache/logs/run-$stamp-$$.log
root=$cache/runs/run-$stamp-$$
mkdir "$root"
note "log: $log"
tar -C "$root" --numeric-owner --xattrs --xattrs-include='*' -I zstd -xpf "$base_tar"
chmod 755 "$root"
configure_root "$root"

# A clone of the committed history only: the work tree's changes must not leak in.
git clone -q --no-hardlinks "$repo" "$root$CLONE_IN_ROOT"
if git -C "$repo" show-ref --verify --quiet "refs/heads/$ref"; then
  git -C "$root$CLONE_IN_ROOT" checkout -q -B "$ref" "$sha"
else
  git -C "$root$CLONE_IN_ROOT" checkout -q --detach "$sha"
fi
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  note "the work tree has uncommitted changes; they are not part of this check"
fi
{
  echo "fresh-check: $(git -C "$root$CLONE_IN_ROOT" log -1 --format='%h %s') ($ref)"
  echo "fresh-check: running: $command"
} | tee -a "$log"

run_in_root "$root" "$CLONE_IN_ROOT" /bin/bash -c "$command" >>"$log" 2>&1 &
run_pid=$!
if [ $quiet -eq 0 ]; then
  tail -n +3 -f --pid="$run_pid" "$log" &
  tail_pid=$!
fi
status=0
wait "$run_pid" || status=$?
run_pid=""
if [ -n "$tail_pid" ]; then wait "$tail_pid" 2>/dev/null || true; tail_pid=""; fi
elapsed=$((SECONDS - started))

echo
echo "fresh-check: ---- last $tail_lines lines of $log"
tail -n "$tail_lines" "$log"
echo "fresh-check: ---- end"
echo "fresh-check: $command exited $status after $elapsed s" | tee -a "$log"
echo "fresh-check: full log: $log"
exit "$status"
