#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a fixed time, starting from the seeds in fuzz/corpus.
#
#   scripts/fuzz.sh [seconds per target] [target ...]
#
# Targets: relay_message session_message frame_reader tile_apply phc stored_json
# portable_config file_name utf (all when none is named). Inputs a run finds are
# kept in $NORVA_BUILD_DIR/fuzz/corpus/<target> and reused by the next run; an
# input that crashes is written to $NORVA_BUILD_DIR/fuzz/artifacts/ and the
# script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${NORVA_BUILD_DIR:-$ROOT/build}/fuzz
JOBS=${NORVA_JOBS:-$(nproc)}
SECONDS_EACH=${1:-5}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(relay_message session_message frame_reader tile_apply phc stored_json
                                      portable_config file_name utf ipc_json worker_messages)

. scripts/ccache-env.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]/#/fuzz_}"

mkdir -p "$BUILD/artifacts"
# The file readers' targets write their input to a file for every run: keep
# those files in memory when the system has a RAM disk.
SCRATCH_BASE=/dev/shm
[ -d "$SCRATCH_BASE" ] && [ -w "$SCRATCH_BASE" ] || SCRATCH_BASE="$BUILD"
export TMPDIR; TMPDIR=$(mktemp -d "$SCRATCH_BASE/norva-fuzz.XXXXXX")
trap 'rm -rf "$TMPDIR"' EXIT
# One target's run; its log and its verdict (ok or failed) go beside the build.
run_target() {
  local t=$1 log="$BUILD/$1.log"
  mkdir -p "$BUILD/corpus/$t"
  # A single allocation over 256 MiB counts as a failure: no decoder needs that much.
  if "$BUILD/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb=256 \
      -artifact_prefix="$BUILD/artifacts/$t-" -print_final_stats=1 \
      "$BUILD/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo ok >"$BUILD/$t.verdict"
  else
    echo failed >"$BUILD/$t.verdict"
  fi
}
# The targets run side by side, as many at a time as there are jobs; each
# still gets its full time.
for t in "${TARGETS[@]}"; do
  rm -f "$BUILD/$t.verdict"
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run_target "$t" &
done
wait
failed=()
for t in "${TARGETS[@]}"; do
  log="$BUILD/$t.log"
  if [ "$(cat "$BUILD/$t.verdict" 2>/dev/null)" = ok ]; then
    echo "fuzz $t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no failure"
  else
    echo "fuzz $t: FAILED (log $log)"
    tail -n 40 "$log"
    failed+=("$t")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz targets failed: ${failed[*]}"; exit 1; }
