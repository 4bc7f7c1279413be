#!/usr/bin/env bash
# Runs one Windows program of the win32 build under Wine: CTest's emulator
# for every test and for test discovery. One prefix for every run (made once,
# by scripts/wine-server.sh or on first use), no debug channels; when the
# test run keeps a wineserver alive, each start only attaches to it.
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-${BROKER_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/broker-deps}/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# A missing prefix is made once, by whichever program comes first.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    flock "$WINEPREFIX.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i && wineserver -w; }' \
        >/dev/null 2>&1
fi
exec wine "$@"
