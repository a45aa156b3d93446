# Shared by the run and test commands: package installation and the build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"
# Tests at a time: they mostly wait (on the emulated controller's scaled times, on the
# programs they start), so four a core keep the cores busy; at least as many as the cores.
TEST_JOBS=$((JOBS * 4 < 16 ? JOBS * 4 : (JOBS > 16 ? JOBS : 16)))

# Installs the given Debian packages that are missing (needs root and apt-get).
need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: missing packages: ${missing[*]}" >&2
    echo "error: this command installs them with apt-get and must run as root (it assumes Debian 12)," >&2
    echo "       or install them yourself: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "==> installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# scdoc turns the manual pages' sources into roff; gettext's msgfmt compiles the catalogues
# of the programs' own texts (po/), and its xgettext checks that they are complete.
BUILD_PACKAGES=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libhidapi-dev
  qt6-base-dev libgl-dev dpkg-dev libsystemd-dev libarchive-dev scdoc gettext)
# The terminal test of qtc3300-fwupdate-cli drives it in a tmux pane; the hold on sleep is
# tested against python3-dbusmock's logind on a bus of dbus-daemon's; appstreamcli
# validates the window's AppStream metainfo; the record files' order of writes, flushes and
# renames is read from their system calls under strace; the window is closed by a window
# manager (openbox on Xvfb, driven with wmctrl and xdotool) and by a Wayland compositor
# (sway's headless backend, with Qt's Wayland platform). The German texts are shown under a
# de_DE.UTF-8 locale that the test compiles from the locales package's sources; an update's
# journal entries are read back with systemd's journalctl (from a journald of the test's own
# where none runs).
TEST_PACKAGES=(tmux python3-dbusmock dbus appstream strace xvfb openbox wmctrl xdotool sway
  qt6-wayland locales systemd)

# configure_and_build DIR [cmake options...]; QTC_WERROR=ON in the environment makes every
# warning an error (the test command sets it).
configure_and_build() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQTC_QT=ON \
    -DQTC_WERROR="${QTC_WERROR:-OFF}" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# Finds Wine (Debian 12 has no /usr/bin/wine64) and sets WINE and WINESERVER, with the
# settings every Wine run here takes: no installer prompt, no menu entries in the home
# folder, no debug chatter.
find_wine() {
  WINE=/usr/lib/wine/wine64
  WINESERVER=/usr/lib/wine/wineserver
  [ -x "$WINE" ] || WINE="$(command -v wine64 || command -v wine)"
  [ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver)"
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEDEBUG=-all
}

# make_wine_prefix DIR: a fresh prefix in DIR, exported as WINEPREFIX, in which a crash ends
# the program (exit code 5) instead of waiting for a debugger or a crash dialog.
make_wine_prefix() {
  export WINEPREFIX="$1"
  rm -rf "$WINEPREFIX"
  timeout 120 "$WINE" wineboot -i >/dev/null 2>&1
  timeout 60 "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /d 'C:\no-such-debugger.exe' /f >/dev/null 2>&1
  timeout 60 "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Auto /d 1 /f >/dev/null 2>&1
  timeout 60 "$WINESERVER" -w
}

# start_xvfb LOG: an X server on a free display for Wine's windows (Wine makes none without
# one); exports DISPLAY and sets XVFB_PID. The caller ends it, after Wine's server.
start_xvfb() {
  local n=90
  while [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x720x24 -nolisten tcp >"$1" 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY=":$n"
}
