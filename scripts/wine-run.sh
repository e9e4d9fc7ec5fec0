#!/usr/bin/env bash
# Runs a Windows executable under Wine with the project's prefix and display.
# Used by scripts/wine-test.sh for the Windows build's tests, and by scripts/test.sh.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must point at the Wine prefix of the build}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
