#!/bin/sh
# Sets up or removes the Wine prefix that the Windows cases share: one prefix
# and one persistent server for all of them, so that each run of the program
# takes milliseconds instead of seconds. WINEPREFIX names it.
#
#   wine-prefix.sh setup WINESERVER WINE64 [CONSOLE-DRIVER]
#   wine-prefix.sh cleanup WINESERVER
set -eu
action=$1
server=$2
# No display and no installer dialogs.
unset DISPLAY
case $action in
setup)
    wine=$3
    rm -rf "$WINEPREFIX"
    mkdir "$WINEPREFIX"
    # The server and what wineboot starts live on after the setup: they must
    # not hold CTest's output pipe, or CTest waits for them.
    "$server" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot -i </dev/null >/dev/null 2>&1
    # Consoles without a window, for the console cases; the desktop that
    # wineboot started still has the display driver it found, so the server
    # starts afresh.
    "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    "$server" -k
    "$server" -w
    "$server" -p </dev/null >/dev/null 2>&1
    # Cases that each start a console at once find the desktop up.
    if [ $# -ge 4 ]; then
        "$wine" "$4" warm-up </dev/null >/dev/null 2>&1
    fi
    ;;
cleanup)
    "$server" -k || true
    "$server" -w
    rm -rf "$WINEPREFIX"
    ;;
*)
    echo "usage: $0 setup WINESERVER WINE64 [CONSOLE-DRIVER] | cleanup WINESERVER" >&2
    exit 2
    ;;
esac
