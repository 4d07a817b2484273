#!/usr/bin/env bash
# Builds a Release tree and an AddressSanitizer+UndefinedBehaviorSanitizer tree
# and runs every test in both. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
harlune_install_deps clang-format libssl-dev magic-wormhole-transit-relay tcpdump iproute2 procps file xvfb xauth xdotool xclip x11-utils imagemagick nginx-light clang libclang-rt-14-dev dpkg-dev miniupnpd-nftables nftables sway pipewire pipewire-bin wireplumber xdg-desktop-portal libglib2.0-bin dbus qt6-wayland wtype meson libdrm-dev libinih-dev libgbm-dev libwayland-dev wayland-protocols libsystemd-dev kdegames-card-data-kf5 || exit 1

jobs=$(nproc)
status=0

echo "=== format"
# The tree is kept as .clang-format says; a change that is not fails here.
format_files=$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' 'tools/*.h' \
  'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 2>/dev/null)
if [ -n "$format_files" ]; then
  clang-format --dry-run --Werror $format_files || { echo "clang-format: the files above are not formatted"; status=1; }
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_tree() {
  local dir=$1; shift
  echo "=== configure $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || return 1
  echo "=== build $dir"
  cmake --build "$dir" -j "$jobs" || return 1
  echo "=== headless tests in $dir"
  local rc=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -LE gui) || rc=1
  echo "=== GUI tests in $dir"
  if [ -n "$(cd "$dir" && ctest -N -L gui | grep 'Test *#')" ]; then
    (cd "$dir" && xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -L gui) || rc=1
  fi
  return $rc
}

run_tree build-release -DCMAKE_BUILD_TYPE=Release -DHARLUNE_STRICT_TESTS=ON || status=1
run_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DHARLUNE_SANITIZE=ON -DHARLUNE_BUILD_BENCH=OFF -DHARLUNE_STRICT_TESTS=ON || status=1

if [ -x build-release/bin/harlune_bench ]; then
  echo "=== benchmark smoke run"
  xvfb-run -a -s "-screen 0 1280x1024x24" build-release/bin/harlune_bench --benchmark_min_time=0.01 >/dev/null || status=1
fi

echo "=== fuzz smoke runs"
fuzz_seconds=${HARLUNE_FUZZ_SECONDS:-20}
if CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARLUNE_BUILD_FUZZERS=ON \
     -DHARLUNE_BUILD_TESTS=OFF -DHARLUNE_BUILD_BENCH=OFF >/dev/null && cmake --build build-fuzz -j "$jobs" --target fuzzers; then
  for target in stream cardcodec framecodec topng http rtf records tape gate; do
    work=$(mktemp -d)
    if build-fuzz/bin/fuzz_$target -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -artifact_prefix="$work/" \
         "$work" "fuzz/corpus/$target" >"$work/log" 2>&1; then
      echo "fuzz_$target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/log")"
    else
      tail -40 "$work/log"
      echo "fuzz_$target FAILED; the input that broke it is in $work"
      status=1
      continue
    fi
    rm -rf "$work"
  done
else
  echo "the fuzz targets did not build"
  status=1
fi

echo "=== package"
scripts/package-check.sh build-release || status=1

if [ $status -eq 0 ]; then echo "ALL TESTS PASSED"; else echo "SOME TESTS FAILED"; fi
exit $status
