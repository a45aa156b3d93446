#!/usr/bin/env bash
# window_system.sh x11|wayland PROGRAM [ARGS...]: runs PROGRAM on a window system of its
# own, started here and ended with it: an X server (Xvfb) with a window manager (openbox),
# or a Wayland compositor (sway's headless backend). QTC_SCREEN_SIZE (WIDTHxHEIGHT, 1280x720
# unless set) is the X server's screen. Exit status 77 when what it needs is not installed
# (scripts/test.sh installs it).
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
# Ends the servers: asked first, killed after 10 s.
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap finish EXIT
# Waits up to 30 s for a command to succeed; each try is bounded too (wmctrl asked before the
# window manager answers can wait for ever). try says whether it did; await ends the run.
try() {
  for _ in $(seq 300); do timeout 5 "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "the window system did not come up ($*)" >>"$dir/tries.log"
  return 1
}
await() {
  try "$@" && return 0
  echo "error: the window system did not come up ($*)" >&2
  cat "$dir"/*.log >&2 || true
  exit 1
}

case "$system" in
  x11)
    need Xvfb openbox wmctrl xdotool flock
    # A display of its own, chosen here: an Xvfb left to choose (-displayfd) tries each
    # display in turn and, on one in use, can spoil another server's start there. No
    # display with a lock file, a socket or an abstract socket, under a lock over every run
    # beside this one until the window manager answers; a start that does not come up is
    # tried again on a fresh server.
    exec 9>>"${TMPDIR:-/tmp}/qtc3300-window-system.lock"
    flock -w 120 9 || { echo "error: another run kept the window system's lock" >&2; exit 1; }
    free_display() {
      for n in $(seq 20 999); do
        [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
        grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix 2>/dev/null && continue
        echo "$n"
        return 0
      done
      return 1
    }
    up=0
    for attempt in 1 2 3; do
      display="$(free_display)" || break
      Xvfb ":$display" -screen 0 "${QTC_SCREEN_SIZE:-1280x720}x24" -nolisten tcp </dev/null \
        >"$dir/xvfb.log" 2>&1 9>&- &
      xvfb=$!
      pids+=("$xvfb")
      export DISPLAY=":$display"
      # The display may not answer yet on a loaded machine; and the answer must be this
      # server's, not another's that took the display first.
      if try xdotool getdisplaygeometry && kill -0 "$xvfb" 2>/dev/null; then
        openbox --sm-disable --config-file /etc/xdg/openbox/rc.xml </dev/null \
          >"$dir/openbox.log" 2>&1 9>&- &
        wm=$!
        pids+=("$wm")
        if try wmctrl -m && kill -0 "$xvfb" 2>/dev/null && kill -0 "$wm" 2>/dev/null; then
          up=1
          break
        fi
        kill "$wm" 2>/dev/null || true
      fi
      kill -0 "$xvfb" 2>/dev/null || echo "Xvfb :$display ended (the display was taken)" >>"$dir/tries.log"
      kill "$xvfb" 2>/dev/null || true
      wait "$xvfb" 2>/dev/null || true
      for log in "$dir"/xvfb.log "$dir"/openbox.log; do
        [ -f "$log" ] && mv "$log" "$log.$attempt"
      done
    done
    flock -u 9
    exec 9>&-
    if [ "$up" -ne 1 ]; then
      echo "error: the window system did not come up in three tries" >&2
      cat "$dir"/tries.log "$dir"/*.log.* >&2 2>/dev/null || true
      exit 1
    fi
    export QT_QPA_PLATFORM=xcb
    unset WAYLAND_DISPLAY
    ;;
  wayland)
    # weston's headless backend takes no close from outside; sway's (wlroots) does, over its
    # control socket, as xdg_toplevel.close to the client.
    need sway swaymsg setpriv
    [ -n "$(find /usr/lib -path '*qt6/plugins/platforms/libqwayland-generic.so' -print -quit)" ] ||
      { echo "skipped: Qt's Wayland platform (qt6-wayland) is not installed" >&2; exit 77; }
    : >"$dir/config"
    chmod 0755 "$dir"
    mkdir -m 0700 "$dir/run"
    as=()
    # sway refuses to run as root: it runs as nobody then, and the tests (root) reach it.
    if [ "$(id -u)" -eq 0 ]; then
      chown nobody "$dir/run"
      as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
    env XDG_RUNTIME_DIR="$dir/run" HOME="$dir/run" WLR_BACKENDS=headless \
      WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${as[@]}" sway -c "$dir/config" \
      </dev/null >"$dir/sway.log" 2>&1 &
    pids+=($!)
    await sh -c "ls '$dir'/run/sway-ipc.*.sock && ls '$dir'/run/wayland-[0-9]"
    SWAYSOCK="$(find "$dir/run" -name 'sway-ipc.*.sock' -print -quit)"
    export SWAYSOCK
    await swaymsg -t get_version
    # A path, so that the client needs no runtime folder of the compositor's user.
    export WAYLAND_DISPLAY
    WAYLAND_DISPLAY="$(find "$dir/run" -name 'wayland-[0-9]' -print -quit)"
    export QT_QPA_PLATFORM=wayland
    unset DISPLAY
    # Qt's Wayland platform leaves some of libwayland-client's objects to the process's end;
    # leaks of the window's own are judged on the offscreen and X platforms.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    ;;
  *)
    echo "usage: window_system.sh x11|wayland PROGRAM [ARGS...]" >&2
    exit 2
    ;;
esac
"$@"
