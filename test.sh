#!/usr/bin/env bash
# Builds a Release tree and an AddressSanitizer+UndefinedBehaviorSanitizer tree
# and runs every test in both. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
harlune_install_deps xvfb xauth xdotool xclip x11-utils imagemagick nginx-light clang libclang-rt-14-dev || exit 1

jobs=$(nproc)
status=0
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

run_tree build-release -DCMAKE_BUILD_TYPE=Release || status=1
run_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DHARLUNE_SANITIZE=ON -DHARLUNE_BUILD_BENCH=OFF || status=1

if [ -x build-release/bench/harlune_bench ]; then
  echo "=== benchmark smoke run"
  build-release/bench/harlune_bench --benchmark_min_time=0.01 >/dev/null || status=1
fi

if [ $status -eq 0 ]; then echo "ALL TESTS PASSED"; else echo "SOME TESTS FAILED"; fi
exit $status
