#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test:
# the native suite, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short run of every fuzz target, then the
# Windows build's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${NORVA_BUILD_DIR:-$ROOT/build}
JOBS=${NORVA_JOBS:-$(nproc)}
T0=$(date +%s)

stage() {
  local name=$1; shift
  local start=$(date +%s)
  echo "=== $name"
  "$@"
  echo "--- $name: $(( $(date +%s) - start ))s"
}

XVFB_PID=""
RELAY_PID=""
HOST_PID=""
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2>/dev/null || true
  [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null || true
  if [ -n "${WINEPREFIX:-}" ] && command -v wineserver >/dev/null; then wineserver -k 2>/dev/null || true; fi
}
trap cleanup EXIT

start_xvfb() {
  # A private X server with RANDR, XTEST and MIT-SHM for display tests.
  local fifo; fifo=$(mktemp -u); mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 +extension RANDR -noreset -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  local num; read -r num <"$fifo"; rm -f "$fifo"
  export DISPLAY=":$num"
}

stage setup scripts/setup.sh
. scripts/ccache-env.sh
ccache --zero-stats >/dev/null
stage "layering" scripts/check-layers.sh
mkdir -p "$BUILD"
deps() {
  scripts/deps.sh imgui >"$BUILD/imgui.path"
  scripts/deps.sh win >"$BUILD/win-deps.path"
}
stage "dependencies (imgui source, windows libraries)" deps
IMGUI_DIR=$(tail -n 1 "$BUILD/imgui.path")
WIN_DEPS=$(tail -n 1 "$BUILD/win-deps.path")
start_xvfb

native() {
  # The benchmarks are compiled here (and not run), so that a broken one fails.
  cmake -S . -B "$BUILD/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_GUI=ON \
    -DNORVA_IMGUI_DIR="$IMGUI_DIR" -DNORVA_BENCH=ON >/dev/null
  cmake --build "$BUILD/native" -j "$JOBS"
  ctest --test-dir "$BUILD/native" --output-on-failure -j "$JOBS"
}

sanitized() {
  # With the window: its tests run here too (the GL driver's own leaks are
  # handled in tests/CMakeLists.txt, by the driver's library only).
  cmake -S . -B "$BUILD/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=ON \
    -DNORVA_GUI=ON -DNORVA_IMGUI_DIR="$IMGUI_DIR" >/dev/null
  cmake --build "$BUILD/asan" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$BUILD/asan" --output-on-failure -j "$JOBS"
}

windows() {
  cmake -S . -B "$BUILD/win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" -DNORVA_WIN_DEPS="$WIN_DEPS" \
    -DNORVA_GUI=ON -DNORVA_IMGUI_DIR="$IMGUI_DIR" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$ROOT/scripts/wine-test.sh" >/dev/null
  cmake --build "$BUILD/win" -j "$JOBS"
  export WINEPREFIX="$BUILD/win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # A new prefix goes on setting itself up after wineboot returns; services
  # started meanwhile miss their start-up time, so wait until it is done.
  [ -f "$WINEPREFIX/system.reg" ] || { wineboot -i >/dev/null 2>&1; wineserver -w; }
  # One Wine server, with its service manager, for all the stage's programs.
  # The default one shuts down a moment after its last program ends; a test
  # program that starts in that moment meets a server whose service manager
  # has already quit. Started here, it also holds none of ctest's pipes.
  wineserver -k 2>/dev/null || true
  wineserver -w
  wineserver -p >/dev/null 2>&1
  "$ROOT/scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1
  # The Windows build registers and pairs through the native test relay.
  "$BUILD/native/tests/norva_test_relay" --ping-ms 50 >"$BUILD/test-relay.out" 2>&1 &
  RELAY_PID=$!
  for _ in $(seq 100); do grep -q '^pin ' "$BUILD/test-relay.out" && break; sleep 0.1; done
  export NORVA_TEST_RELAY="127.0.0.1:$(awk '$1=="port"{print $2}' "$BUILD/test-relay.out"):$(awk '$1=="pin"{print $2}' "$BUILD/test-relay.out")"
  # A native host session that the Windows build's viewer connects to.
  "$BUILD/native/tests/norva_test_host" "$NORVA_TEST_RELAY" >"$BUILD/test-host.out" 2>&1 &
  HOST_PID=$!
  for _ in $(seq 100); do grep -q '^password ' "$BUILD/test-host.out" && break; sleep 0.1; done
  export NORVA_TEST_HOST="$(awk '$1=="peer"{print $2}' "$BUILD/test-host.out"):$(awk '$1=="password"{print $2}' "$BUILD/test-host.out")"
  ctest --test-dir "$BUILD/win" --output-on-failure -j "$JOBS"
  # And the other way round: the native viewer against the Windows build's host.
  kill "$HOST_PID" 2>/dev/null || true
  "$ROOT/scripts/wine-run.sh" "$BUILD/win/tests/norva_test_host.exe" "$NORVA_TEST_RELAY" >"$BUILD/test-host-win.out" 2>&1 &
  HOST_PID=$!
  for _ in $(seq 600); do grep -q '^password ' "$BUILD/test-host-win.out" && break; sleep 0.1; done
  # The Windows program ends its lines with CR LF.
  NORVA_TEST_HOST="$(tr -d '\r' <"$BUILD/test-host-win.out" | awk '$1=="peer"{print $2}'):$(tr -d '\r' <"$BUILD/test-host-win.out" | awk '$1=="password"{print $2}')" \
    "$BUILD/native/tests/norva_session_tests" --gtest_brief=1 --gtest_filter='ViewerAndHost.ReachesAHostInAnotherProcess'
  kill "$HOST_PID" "$RELAY_PID" 2>/dev/null || true
  RELAY_PID=""
  HOST_PID=""
  # What Wine could not exercise, and which paths ran, as the tests noted it.
  grep -hE '\[ +NOTE \]|GDI fallback' "$BUILD/win/Testing/Temporary/LastTest.log" | sort -u || true
  wineserver -k 2>/dev/null || true
}

fuzzing() {
  # A few seconds per target: enough for a decoder that crashes on its seeds or
  # near them to show. Longer runs by hand: scripts/fuzz.sh SECONDS [TARGET...].
  NORVA_BUILD_DIR="$BUILD" scripts/fuzz.sh "${NORVA_FUZZ_SECONDS:-4}"
}

stage "native build and tests" native
stage "sanitizer build and tests" sanitized
stage "fuzz targets" fuzzing
stage "windows build and tests under wine" windows
echo "=== compiler cache: $(ccache --print-stats | awk -F'\t' '$1=="direct_cache_hit"||$1=="preprocessed_cache_hit"{h+=$2} $1=="cache_miss"{m=$2} END{print h+0 " hits, " m+0 " misses"}')"
echo "=== all stages done in $(( $(date +%s) - T0 ))s"
