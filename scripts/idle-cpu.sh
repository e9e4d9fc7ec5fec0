#!/usr/bin/env bash
# The CPU an idle window takes: for each window size and relay state, starts
# the window on an Xvfb of its own with its own data folder, leaves it alone
# (no pointer over it) until it has settled, then prints its CPU over a while
# as a percentage of one core. Fails when a figure is above the goal.
#
#   scripts/idle-cpu.sh [BUILD_DIR]        (default build/native)
#
# BUILD_DIR holds src/app/norva and tests/norva_test_relay (a native build
# with NORVA_GUI=ON). The relay is the test relay on 127.0.0.1 ("online"), or
# a port where it no longer listens ("failing": the window keeps retrying).
# Settings: IDLE_CPU_SIZES (default "940x600 1200x1100"), IDLE_CPU_RELAYS
# (default "online failing"), IDLE_CPU_SETTLE seconds (8), IDLE_CPU_SECONDS
# (10), IDLE_CPU_MAX percent of one core (1).
set -euo pipefail

build=${1:-build/native}
build=$(cd "$build" && pwd)
norva=$build/src/app/norva
relay=$build/tests/norva_test_relay
for f in "$norva" "$relay"; do
  [ -x "$f" ] || { echo "idle-cpu: $f is missing (build the targets norva and norva_test_relay)" >&2; exit 2; }
done
command -v Xvfb >/dev/null && command -v xwininfo >/dev/null ||
  { echo "idle-cpu: needs Xvfb and xwininfo (scripts/setup.sh installs them)" >&2; exit 2; }
sizes=${IDLE_CPU_SIZES:-940x600 1200x1100}
relays=${IDLE_CPU_RELAYS:-online failing}
settle=${IDLE_CPU_SETTLE:-8}
seconds=${IDLE_CPU_SECONDS:-10}
max=${IDLE_CPU_MAX:-1}

work=$(mktemp -d /tmp/norva-idle-cpu.XXXXXX)
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

# Resizes an X window (by id) as a window manager would.
cat >"$work/resize.c" <<'EOF'
#include <X11/Xlib.h>
#include <stdlib.h>
int main(int argc, char** argv) {
    if (argc != 4) return 2;
    Display* d = XOpenDisplay(NULL);
    if (d == NULL) return 1;
    XResizeWindow(d, (Window)strtoul(argv[1], NULL, 0), (unsigned)atoi(argv[2]), (unsigned)atoi(argv[3]));
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}
EOF
cc -O1 -o "$work/resize" "$work/resize.c" -lX11

# utime + stime of a process, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Measures one window: size WxH, relay online or failing. Prints the figure
# and returns 1 when it is above the goal.
measure() {
  local size=$1 state=$2 run=$work/$1-$2
  mkdir -p "$run/home" "$run/appdata" "$run/pipes"
  mkfifo "$run/display"
  Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$run/display" >/dev/null 2>&1 &
  pids+=($!)
  local display
  read -r display <"$run/display"
  "$relay" --bind 127.0.0.1 >"$run/relay" 2>&1 &
  local relay_pid=$!
  pids+=($relay_pid)
  for _ in $(seq 100); do grep -q '^pin ' "$run/relay" && break; sleep 0.1; done
  local port pin
  port=$(sed -n 's/^port //p' "$run/relay")
  pin=$(sed -n 's/^pin //p' "$run/relay")
  if [ "$state" = failing ]; then
    kill "$relay_pid"  # nothing listens on its port any more
    wait "$relay_pid" 2>/dev/null || true
  fi
  # Its own pipe folder: a service that runs on this machine is not attached.
  DISPLAY=:$display HOME=$run/home APPDATA=$run/appdata NORVA_PIPE_DIR=$run/pipes \
    "$norva" --server "127.0.0.1:$port" --server-cert "$pin" --network-key norva-test >"$run/out" 2>&1 &
  local window_pid=$!
  pids+=($window_pid)
  local id=""
  for _ in $(seq 100); do
    id=$(DISPLAY=:$display xwininfo -root -tree 2>/dev/null | awk '/"Norvale/ {print $1; exit}')
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "idle-cpu: no window appeared; its output:" >&2; cat "$run/out" >&2; stop_all; return 2; }
  [ "$size" = 940x600 ] || DISPLAY=:$display "$work/resize" "$id" "${size%x*}" "${size#*x}"
  sleep "$settle"
  local hz a z
  hz=$(getconf CLK_TCK)
  a=$(ticks "$window_pid")
  sleep "$seconds"
  z=$(ticks "$window_pid")
  stop_all
  awk -v t=$((z - a)) -v hz="$hz" -v s="$seconds" -v max="$max" -v what="$size, relay $state" 'BEGIN {
    pct = t * 100 / (hz * s)
    printf "idle window %-24s %6.1f %% of one core over %d s\n", what ":", pct, s
    exit pct > max
  }'
}

status=0
for size in $sizes; do
  for state in $relays; do
    measure "$size" "$state" || status=1
  done
done
[ $status -eq 0 ] || echo "idle-cpu: above the goal of $max % of one core" >&2
exit $status
