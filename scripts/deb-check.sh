#!/usr/bin/env bash
# Builds the .deb, installs it into a fresh Debian 12 root made with debootstrap, checks that
# the programs, the udev rule, the desktop entry and the icon are in place and that the
# window starts there on an X server of its own (Xvfb; its start-up box shows, no
# controller). Leaves the screen as deb-check.png in the build folder. Needs root and
# Debian's mirror.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_packages "${BUILD_PACKAGES[@]}" debootstrap xvfb xauth imagemagick
OUT="${QTC_DEB_BUILD:-$ROOT/build/deb}"
configure_and_build "$OUT" -DQTC_BUILD_TESTS=OFF -DQTC_BUILD_BENCHMARKS=OFF >/dev/null
(cd "$OUT" && cpack >/dev/null)
DEB="$(ls "$OUT"/qtc3300-fwupdate_*.deb)"

ROOTFS="$(mktemp -d)"
cleanup() {
  [ -n "${XVFB:-}" ] && kill "$XVFB" 2>/dev/null || true
  umount "$ROOTFS/tmp/.X11-unix" 2>/dev/null || true
  rm -rf "$ROOTFS"
}
trap cleanup EXIT
echo "==> debootstrap bookworm"
debootstrap --variant=minbase bookworm "$ROOTFS" http://deb.debian.org/debian >/dev/null
cp "$DEB" "$ROOTFS/tmp/"
echo "==> installing $(basename "$DEB")"
chroot "$ROOTFS" /bin/sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq /tmp/$(basename "$DEB") >/dev/null"
for f in /usr/bin/qtc3300-fwupdate /usr/bin/qtc3300-hidlist /usr/bin/qtc3300-fwimage \
  /usr/lib/udev/rules.d/70-qtc3300.rules /usr/share/man/man1/qtc3300-fwupdate-cli.1.gz \
  /usr/share/applications/qtc3300-fwupdate.desktop \
  /usr/share/icons/hicolor/48x48/apps/qtc3300-fwupdate.png; do
  [ -e "$ROOTFS$f" ] || { echo "error: $f is missing" >&2; exit 1; }
done

N=90
while [ -e "/tmp/.X$N-lock" ]; do N=$((N + 1)); done
Xvfb ":$N" -screen 0 1000x500x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$N" ] && break; sleep 0.1; done
mkdir -p "$ROOTFS/tmp/.X11-unix" && mount --bind /tmp/.X11-unix "$ROOTFS/tmp/.X11-unix"
echo "==> starting qtc3300-fwupdate in the new root"
set +e
chroot "$ROOTFS" /usr/bin/env DISPLAY=":$N" QT_QPA_PLATFORM=xcb timeout 8 /usr/bin/qtc3300-fwupdate &
APP=$!
sleep 5
DISPLAY=":$N" import -window root "$OUT/deb-check.png"
wait "$APP"
rc=$?
set -e
# Still running when the time was up: it started and waits at its box.
[ "$rc" -eq 124 ] || { echo "error: qtc3300-fwupdate ended with $rc" >&2; exit 1; }
echo "==> the package installs and its window starts (screen: $OUT/deb-check.png)"
