#!/usr/bin/env bash
# Runs a Windows executable under Wine with the project's prefix and display.
# Used as the cross-compiling emulator of the Windows build's tests.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must point at the Wine prefix of the build}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
