#!/usr/bin/env bash
# Builds Harlune into build/ (installing what is missing) and starts it.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
harlune_install_deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARLUNE_BUILD_TESTS=OFF -DHARLUNE_BUILD_BENCH=OFF >/dev/null
cmake --build build
if [ ! -x build/bin/harlune ]; then
  echo "Built the libraries and tools; the program's windows are not built yet, so there is nothing to start."
  exit 0
fi
exec build/bin/harlune "$@"
