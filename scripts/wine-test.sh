#!/usr/bin/env bash
# Runs a Windows test program under Wine for ctest (the Windows build's
# cross-compiling emulator). The program's output goes through a file and is
# printed when it ends: Wine's helper processes that the program starts (the
# desktop process, say) inherit its output and may outlive it, and ctest would
# count the program as running, and hold one of its jobs, until they end.
#
# A program still running after NORVA_WINE_TEST_LIMIT seconds (570: just under
# ctest's limit, which kills it without a word) is stopped here, and the
# script names the test it was in.
set -uo pipefail
out=$(mktemp)
progress=$(mktemp)
trap 'rm -f "$out" "$progress"' EXIT
# The program sees this machine's root as drive Z:.
export NORVA_TEST_PROGRESS="Z:${progress//\//\\}"
"$(dirname "$0")/wine-run.sh" "$@" >"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null' TERM INT
limit=${NORVA_WINE_TEST_LIMIT:-570}
sleep "$limit" </dev/null >/dev/null 2>&1 &
sleeper=$!
ended=""
wait -n -p ended "$pid" "$sleeper"
rc=$?
if [ "$ended" = "$pid" ]; then
  kill "$sleeper" 2>/dev/null
  timed_out=false
else
  # The time is up (or a signal came): stop the program.
  kill "$pid" "$sleeper" 2>/dev/null
  wait "$pid"
  rc=$?
  timed_out=$([ "$ended" = "$sleeper" ] && echo true || echo false)
fi
cat "$out"
if $timed_out; then
  echo "wine-test.sh: stopped after ${limit}s, in test $(cat "$progress" 2>/dev/null)"
fi
exit "$rc"
