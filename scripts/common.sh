# Shared by the run and test commands: package installation and the build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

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

# scdoc turns the manual pages' sources into roff.
BUILD_PACKAGES=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libhidapi-dev
  qt6-base-dev libgl-dev dpkg-dev scdoc)
# The terminal test of qtc3300-fwupdate-cli drives it in a tmux pane.
# appstreamcli validates the window's AppStream metainfo.
TEST_PACKAGES=(tmux appstream)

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
# settings every Wine run here takes: no installer prompt, no debug chatter.
find_wine() {
  WINE=/usr/lib/wine/wine64
  WINESERVER=/usr/lib/wine/wineserver
  [ -x "$WINE" ] || WINE="$(command -v wine64 || command -v wine)"
  [ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver)"
  export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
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
