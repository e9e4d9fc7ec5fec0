#!/usr/bin/env bash
# Runs a Windows test program under Wine for ctest (the Windows build's
# cross-compiling emulator). The program's output goes through a file and is
# printed when it ends: Wine's helper processes that the program starts (the
# desktop process, say) inherit its output and may outlive it, and ctest would
# count the program as running, and hold one of its jobs, until they end.
set -uo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$(dirname "$0")/wine-run.sh" "$@" >"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null' TERM INT
wait "$pid"
rc=$?
cat "$out"
exit "$rc"
