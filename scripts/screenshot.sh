#!/usr/bin/env bash
# screenshot.sh [FILE [WIDTHxHEIGHT [SCALE]]]: takes docs/screenshot.png: the real window of
# qtc3300-fwupdate-demo on an X server of its own (Xvfb) in the middle of the download of an
# emulated controller. Given a screen size (and a Qt scale factor), the window runs on a
# screen of that size with a window manager (openbox), and the whole screen is kept, so that
# its edges show; `screenshot.sh --sizes` takes docs/screenshot-WIDTHxHEIGHT[-scaleN].png at
# 1024x768, 800x600, 640x480 and scale 2 on 1024x768. Installs what it needs (Debian 12, as
# root).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ "${1:-}" = "--sizes" ]; then
  for shot in 1024x768:1 800x600:1 640x480:1 1024x768:2; do
    size="${shot%:*}"
    scale="${shot#*:}"
    name="screenshot-$size"
    [ "$scale" = 1 ] || name="$name-scale$scale"
    "${BASH_SOURCE[0]}" "$ROOT/docs/$name.png" "$size" "$scale" || exit 1
  done
  exit 0
fi

need_packages "${BUILD_PACKAGES[@]}" xvfb xauth imagemagick openbox wmctrl
OUT="${QTC_SHOT_BUILD:-$ROOT/build/shot}"
SHOT="${1:-$ROOT/docs/screenshot.png}"
SCREEN="${2:-}"
SCALE="${3:-1}"
echo "==> building"
configure_and_build "$OUT" -DQTC_BUILD_TESTS=OFF -DQTC_BUILD_BENCHMARKS=OFF >/dev/null

WORK="$(mktemp -d)"
cleanup() {
  [ -n "${DEMO:-}" ] && kill "$DEMO" 2>/dev/null || true
  [ -n "${WM:-}" ] && kill "$WM" 2>/dev/null || true
  [ -n "${XVFB:-}" ] && kill "$XVFB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A display number that is free.
N=90
while [ -e "/tmp/.X$N-lock" ]; do N=$((N + 1)); done
Xvfb ":$N" -screen 0 "${SCREEN:-1000x500}x24" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$N" ] && break; sleep 0.1; done
export DISPLAY=":$N" QT_QPA_PLATFORM=xcb
if [ -n "$SCREEN" ]; then
  export QT_SCALE_FACTOR="$SCALE"
  openbox --sm-disable --config-file /etc/xdg/openbox/rc.xml </dev/null >"$WORK/openbox.log" 2>&1 &
  WM=$!
  for _ in $(seq 100); do timeout 5 wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
fi

echo "==> running the demo window until the download is under way"
mkfifo "$WORK/progress"
"$OUT/tools/fwupdate-demo/qtc3300-fwupdate-demo" --progress --close-boxes 500 \
  >"$WORK/progress" 2>"$WORK/demo.log" &
DEMO=$!
shot=""
while read -r line; do
  # "download 45 %": shoot once the download has passed 40 %.
  percent="${line#download }"
  percent="${percent%% *}"
  if [ "${percent:-0}" -ge 40 ] 2>/dev/null; then
    import -window root "$WORK/root.png"
    shot=yes
    break
  fi
done <"$WORK/progress"
[ -n "$shot" ] || { echo "error: the download never got under way" >&2; cat "$WORK/demo.log" >&2; exit 1; }
mkdir -p "$(dirname "$SHOT")"
if [ -n "$SCREEN" ]; then
  cp "$WORK/root.png" "$SHOT"
else
  # Only the window: the empty screen around it goes.
  convert "$WORK/root.png" -trim +repage "$SHOT"
fi
echo "==> $SHOT"
