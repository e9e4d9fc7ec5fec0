#!/usr/bin/env bash
# Installs what is missing, builds the native program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${NORVA_BUILD_DIR:-$(pwd)/build}
scripts/setup.sh
ROOT=$(pwd)
. scripts/ccache-env.sh
IMGUI_DIR=$(scripts/deps.sh imgui | tail -n 1)
cmake -S . -B "$BUILD/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_GUI=ON \
  -DNORVA_IMGUI_DIR="$IMGUI_DIR" >/dev/null
cmake --build "$BUILD/native" -j "$(nproc)" --target norva
exec "$BUILD/native/src/app/norva" "$@"
