#!/usr/bin/env bash
# Runs one Windows program under Wine, for ctest (the cross build's emulator) and the
# Windows tests: bounded in time, in the prefix of QTC_WINEPREFIX, with Wine's own noise off.
# A crash ends the program with code 5: the prefix's debugger does not exist.
set -uo pipefail
WINE="${QTC_WINE:-/usr/lib/wine/wine64}"
[ -x "$WINE" ] || WINE="$(command -v wine64 || command -v wine)"
export WINEPREFIX="${QTC_WINEPREFIX:-${WINEPREFIX:-$HOME/.wine}}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG="${WINEDEBUG:--all}"
exec timeout --kill-after=10 "${QTC_WINE_TIMEOUT:-280}" "$WINE" "$@"
