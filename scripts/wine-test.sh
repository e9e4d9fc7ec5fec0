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
# A crash report (tests/support/crash_report.hpp): the test it came in, and
# the frames in the test program by function name.
if grep -q '^crash: ' "$out"; then
  echo "wine-test.sh: crashed in test $(cat "$progress" 2>/dev/null)"
  exe=$1
  name=$(basename "$exe")
  base=$(x86_64-w64-mingw32-objdump -p "$exe" 2>/dev/null | awk '$1=="ImageBase"{print $2}')
  # Each frame's address against the program's text symbols: the function
  # is the last one that starts at or below it.
  frames=$(tr -d '\r' <"$out" | awk -v name="$name" '$1=="crash" && $2=="frame" && index($4, name) && $5 ~ /^\+0x/ {
      print $3, substr($5, 4)
    }' | while read -r n offset; do printf '%s %016x;' "$n" $((0x$base + 0x$offset)); done)
  if [ -n "$frames" ]; then
    x86_64-w64-mingw32-nm -C --defined-only "$exe" 2>/dev/null | awk -v frames="$frames" '
      BEGIN { k = split(frames, f, ";"); for (i = 1; i <= k; ++i) if (split(f[i], p, " ") == 2) want[p[2]] = p[1] }
      ($2 == "t" || $2 == "T") {
        for (a in want) if ($1 <= a && (!(a in best) || $1 >= at[a])) { at[a] = $1; best[a] = substr($0, index($0, $3)) }
      }
      END { for (a in want) printf "  frame %s %s\n", want[a], (a in best ? best[a] : "?") }' | sort -k2,2n
  fi
fi
if $timed_out; then
  echo "wine-test.sh: stopped after ${limit}s, in test $(cat "$progress" 2>/dev/null)"
fi
exit "$rc"
