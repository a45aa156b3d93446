#!/usr/bin/env bash
# Runs one Windows program under Wine, for ctest and the build's own steps (the cross
# build's emulator) and the Windows tests: bounded in time, in the prefix of QTC_WINEPREFIX,
# with Wine's own noise off. In a prefix of make_wine_prefix (scripts/common.sh) a crash ends
# the program with code 5: the prefix's debugger does not exist.
# wine-run.sh [--prefix DIR] PROGRAM [ARGS...]: without QTC_WINEPREFIX the prefix is DIR (the
# build names one in its own tree), else WINEPREFIX, else Wine's default.
set -uo pipefail
WINE="${QTC_WINE:-/usr/lib/wine/wine64}"
[ -x "$WINE" ] || WINE="$(command -v wine64 || command -v wine)"
prefix="${WINEPREFIX:-$HOME/.wine}"
if [ "${1:-}" = "--prefix" ] && [ $# -ge 2 ]; then
  prefix="$2"
  shift 2
fi
export WINEPREFIX="${QTC_WINEPREFIX:-$prefix}"
# No Mono or Gecko installer, and no menu entries in the home folder.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEDEBUG="${WINEDEBUG:--all}"
exec timeout --kill-after=10 "${QTC_WINE_TIMEOUT:-280}" "$WINE" "$@"
