#!/usr/bin/env bash
# The Win32 window's smoke test and docs/screenshot-win32.png: runs win32_smoke (the window
# of qtc3300-fwupdate against an emulated controller) under Wine on an X server of its own
# (Xvfb, no window manager, so no title bar), shoots the screen once the download has passed
# 40 % and fails unless the update finishes. With QTC_WIN32_BUILD and QTC_WINEPREFIX set
# (as scripts/test-windows.sh does) it uses that build and prefix; otherwise it makes both.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SHOT="${1:-$ROOT/docs/screenshot-win32.png}"
BUILD="${QTC_WIN32_BUILD:-}"
find_wine

if [ -z "$BUILD" ]; then
  need_packages g++-mingw-w64-x86-64-posix wine64 googletest cmake make xvfb xauth imagemagick
  BUILD="$ROOT/build/shot-win32"
  echo "==> [win32 window] build"
  configure_and_build "$BUILD" -DQTC_WINDOWS=ON >/dev/null
fi
SMOKE="$BUILD/tests/ui/win32/win32_smoke.exe"
[ -f "$SMOKE" ] || { echo "error: $SMOKE is missing" >&2; exit 1; }

WORK="$(mktemp -d)"
cleanup() {
  [ -n "${SMOKE_PID:-}" ] && kill "$SMOKE_PID" 2>/dev/null || true
  # Wine's server goes before the X server it draws on.
  [ -n "${WINEPREFIX:-}" ] && timeout 30 "$WINESERVER" -k >/dev/null 2>&1 || true
  [ -n "${XVFB:-}" ] && kill "$XVFB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ -n "${QTC_WINEPREFIX:-}" ]; then
  export WINEPREFIX="$QTC_WINEPREFIX"
else
  echo "==> [win32 window] wine prefix"
  make_wine_prefix "$WORK/prefix"
fi

start_xvfb "$WORK/xvfb.log"
XVFB=$XVFB_PID

echo "==> [win32 window] the window under Wine until the update has finished"
timeout --kill-after=10 180 "$WINE" "$SMOKE" >"$WORK/progress" 2>"$WORK/smoke.log" &
SMOKE_PID=$!
shot=""
for _ in $(seq 1700); do
  # "download 45 %": shoot once the download has passed 40 %.
  if [ -z "$shot" ] && grep -qE '^download +([4-9][0-9]|100) %' "$WORK/progress"; then
    import -window root "$WORK/root.png" && shot=yes
  fi
  kill -0 "$SMOKE_PID" 2>/dev/null || break
  sleep 0.1
done
status=0
wait "$SMOKE_PID" || status=$?
SMOKE_PID=""
timeout 60 "$WINESERVER" -w || true
if [ $status -ne 0 ] || ! grep -q '^finished' "$WORK/progress"; then
  echo "error: the update did not finish (exit status $status)" >&2
  tail -n 20 "$WORK/progress" "$WORK/smoke.log" >&2 || true
  exit 1
fi
[ -n "$shot" ] || { echo "error: no screenshot: the download never got under way" >&2; exit 1; }
mkdir -p "$(dirname "$SHOT")"
# Only the window: the empty screen around it goes.
convert "$WORK/root.png" -trim +repage "$SHOT"
echo "==> [win32 window] $(grep '^finished' "$WORK/progress"); $SHOT"
