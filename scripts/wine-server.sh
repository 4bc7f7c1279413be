#!/usr/bin/env bash
# The Wine side of the win32 test run: `start` makes the prefix once and
# starts a wineserver that stays up between programs, so that each test
# only attaches to it (exit code 3: another run's server is used instead,
# and is not this run's to stop); `stop` ends the server. Both use the
# prefix of scripts/wine-run.sh.
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-${BROKER_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/broker-deps}/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
case "${1:-}" in
    start)
        mkdir -p "$(dirname "$WINEPREFIX")"
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            echo "wine: making the prefix $WINEPREFIX"
            flock "$WINEPREFIX.lock" sh -c \
                '[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i && wineserver -w; }' >/dev/null 2>&1
        fi
        if ! wineserver -p 2>/dev/null; then
            # A server runs already. One left by an earlier program ends
            # within seconds; a persistent one of another run stays, and this
            # run uses it without stopping it at the end (exit code 3).
            timeout 10 wineserver -w 2>/dev/null || true
            if ! wineserver -p 2>/dev/null; then
                echo "wine: using the wineserver that runs already"
                wineboot >/dev/null 2>&1 || true
                exit 3
            fi
        fi
        # The session's own processes start once, here, and not in the
        # first of many programs started at the same time.
        wineboot >/dev/null 2>&1 || true
        ;;
    stop)
        wineserver -k 2>/dev/null || true
        ;;
    *)
        echo "usage: $0 start|stop" >&2
        exit 2
        ;;
esac
