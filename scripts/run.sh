#!/usr/bin/env bash
# Installs what is missing, builds the native program and starts it.
#
# When no relay is named (no --server on the command line, no norva.toml
# beside the program, none built in), a test relay is started on 127.0.0.1
# (or the one started earlier is reused) and the window is pointed at it, so
# that it shows its ID Online at once.
#
#   scripts/run.sh            the window, hosting this desktop
#   scripts/run.sh --viewer   a second window with a data folder of its own
#                             (its own ID), to connect to the first one
#   scripts/run.sh --stop-relay   stops the test relay
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${NORVA_BUILD_DIR:-$(pwd)/build}
RUN_DIR="$BUILD/run"
RELAY_STATE="$RUN_DIR/relay.env"

stop_relay() {
  if [[ -f $RELAY_STATE ]]; then
    # shellcheck disable=SC1090
    source "$RELAY_STATE"
    kill "$RELAY_PID" 2>/dev/null || true
    rm -f "$RELAY_STATE"
  fi
}

viewer=0
args=()
for arg in "$@"; do
  case $arg in
    --viewer) viewer=1 ;;
    --stop-relay) stop_relay; exit 0 ;;
    *) args+=("$arg") ;;
  esac
done

scripts/setup.sh
ROOT=$(pwd)
. scripts/ccache-env.sh
IMGUI_DIR=$(scripts/deps.sh imgui | tail -n 1)
cmake -S . -B "$BUILD/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_GUI=ON \
  -DNORVA_IMGUI_DIR="$IMGUI_DIR" >/dev/null
APP="$BUILD/native/src/app/norva"

relay_named() {
  for arg in "${args[@]+"${args[@]}"}"; do
    [[ $arg == --server || $arg == --server=* ]] && return 0
  done
  [[ -f "$(dirname "$APP")/norva.toml" ]] && return 0
  grep -q '^NORVA_DEFAULT_SERVER:STRING=.' "$BUILD/native/CMakeCache.txt"
}

# Starts the test relay unless the one started earlier still runs; sets
# RELAY_PORT and RELAY_PIN.
ensure_relay() {
  if [[ -f $RELAY_STATE ]]; then
    # shellcheck disable=SC1090
    source "$RELAY_STATE"
    if kill -0 "$RELAY_PID" 2>/dev/null; then return; fi
  fi
  mkdir -p "$RUN_DIR"
  local out="$RUN_DIR/relay.out"
  : >"$out"
  setsid "$BUILD/native/tests/norva_test_relay" --bind 127.0.0.1 >"$out" 2>&1 </dev/null &
  RELAY_PID=$!
  for _ in $(seq 100); do
    grep -q '^pin ' "$out" && break
    sleep 0.1
  done
  RELAY_PORT=$(sed -n 's/^port //p' "$out")
  RELAY_PIN=$(sed -n 's/^pin //p' "$out")
  if [[ -z $RELAY_PORT || -z $RELAY_PIN ]]; then
    echo "the test relay did not start:" >&2
    cat "$out" >&2
    exit 1
  fi
  printf 'RELAY_PID=%s\nRELAY_PORT=%s\nRELAY_PIN=%s\n' "$RELAY_PID" "$RELAY_PORT" "$RELAY_PIN" >"$RELAY_STATE"
  echo "test relay on 127.0.0.1:$RELAY_PORT (scripts/run.sh --stop-relay stops it)"
}

if relay_named; then
  cmake --build "$BUILD/native" -j "$(nproc)" --target norva
else
  cmake --build "$BUILD/native" -j "$(nproc)" --target norva norva_test_relay
  ensure_relay
  args=(--server "127.0.0.1:$RELAY_PORT" --server-cert "$RELAY_PIN" --network-key norva-test
        "${args[@]+"${args[@]}"}")
fi
if ((viewer)); then
  # A data folder (and so an identity and peer ID) of its own.
  export APPDATA="$RUN_DIR/viewer-data"
  mkdir -p "$APPDATA"
fi
exec "$APP" "${args[@]+"${args[@]}"}"
