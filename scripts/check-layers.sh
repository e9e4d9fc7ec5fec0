#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own.
# The layers, lowest first: runtime, proto, platform, session, control, gui, app.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(runtime proto platform session control gui app)
rank() { local i; for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && echo "$i" && return; done; echo -1; }
bad=0
for dir in "${layers[@]}"; do
  own=$(rank "$dir")
  while IFS=: read -r file _ inc; do
    used=$(rank "$inc")
    if [ "$used" -gt "$own" ]; then
      echo "layering: $file includes $inc/ from above $dir/" >&2
      bad=1
    fi
  done < <(grep -rnoE '#include "[a-z]+/' "src/$dir" 2>/dev/null | sed -E 's/#include "([a-z]+)\//\1/')
done
[ "$bad" -eq 0 ] && echo "layering: every include points to the same layer or one below"
exit "$bad"
