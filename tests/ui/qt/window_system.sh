#!/usr/bin/env bash
# window_system.sh x11|wayland PROGRAM [ARGS...]: runs PROGRAM on a window system of its
# own, started here and ended with it: an X server (Xvfb) with a window manager (openbox),
# or a Wayland compositor (weston's headless backend). Exit status 77 when what it needs is
# not installed (scripts/test.sh installs it).
set -euo pipefail
system="$1"
shift
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
  done
}
dir="$(mktemp -d)"
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap finish EXIT
# Waits up to 30 s for a command to succeed.
await() {
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "error: the window system did not come up ($*)" >&2
  cat "$dir"/*.log >&2 || true
  exit 1
}

case "$system" in
  x11)
    need Xvfb openbox wmctrl xdotool
    # The server picks a free display itself, so runs beside each other never collide.
    Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    pids+=($!)
    await grep -q '^[0-9]' "$dir/display"
    export DISPLAY=":$(head -n 1 "$dir/display")"
    openbox --sm-disable --config-file /etc/xdg/openbox/rc.xml >"$dir/openbox.log" 2>&1 &
    pids+=($!)
    await wmctrl -m
    export QT_QPA_PLATFORM=xcb
    unset WAYLAND_DISPLAY
    ;;
  wayland)
    need weston
    [ -e /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so ] ||
      [ -n "$(find /usr/lib -path '*qt6/plugins/platforms/libqwayland*' -print -quit 2>/dev/null)" ] ||
      { echo "skipped: Qt's Wayland platform (qt6-wayland) is not installed" >&2; exit 77; }
    export XDG_RUNTIME_DIR="$dir"
    chmod 0700 "$dir"
    weston --backend=headless-backend.so --socket=wayland-qtc --idle-time=0 \
      --no-config >"$dir/weston.log" 2>&1 &
    pids+=($!)
    await test -S "$dir/wayland-qtc"
    export WAYLAND_DISPLAY=wayland-qtc QT_QPA_PLATFORM=wayland
    unset DISPLAY
    ;;
  *)
    echo "usage: window_system.sh x11|wayland PROGRAM [ARGS...]" >&2
    exit 2
    ;;
esac
"$@"
