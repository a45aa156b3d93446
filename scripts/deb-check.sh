#!/usr/bin/env bash
# The packages as a user meets them: a fresh Debian 12 root (debootstrap from the archive
# this machine uses, cached under /var/cache/qtc3300-deb-check) gets `apt-get install` of
# each package's file: the terminal package alone pulls in no Qt, and its install reloads the
# udev rules and replays the hidraw devices; dependencies resolve; every program answers
# --version; the terminal front end updates an emulated controller as root and as a new
# user; root's history, rotated by the package's logrotate file, keeps its last thousand
# entries; the window starts on an X server of its own (Xvfb; its
# start-up box, no controller; the screen is left as deb-check.png in DIR); `apt-get purge`
# leaves nothing of ours. With --previous DEB..., those packages are installed first and
# the new ones installed over them (the upgrade). Needs root.
#   scripts/deb-check.sh [--previous DEB...] [DIR]   (DIR: scripts/build-debs.sh's; built when missing)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

PREVIOUS=()
while [ "${1:-}" = "--previous" ]; do
  PREVIOUS+=("$(realpath "$2")")
  shift 2
done
DIR="${1:-${QTC_DEB_BUILD:-$ROOT/build/debs}}"
need_packages debootstrap xvfb xauth imagemagick
if ! ls "$DIR"/qtc3300-fwupdate-cli_*.deb >/dev/null 2>&1; then
  "$ROOT/scripts/build-debs.sh" "$DIR"
fi
CLI_DEB="$(ls "$DIR"/qtc3300-fwupdate-cli_*.deb)"
WINDOW_DEB="$(ls "$DIR"/qtc3300-fwupdate_*.deb)"

# The archive apt uses here (the first Debian URI of its sources), else Debian's own.
MIRROR="$(grep -hoE '^(URIs:|deb) +https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list \
  /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
  grep -v security | head -1 | awk '{print $2}' || true)"
MIRROR="${MIRROR:-http://deb.debian.org/debian}"
CACHE="${QTC_DEB_CHECK_CACHE:-/var/cache/qtc3300-deb-check}"
TARBALL="$CACHE/bookworm-minbase.tar"
mkdir -p "$CACHE"
# A month-old root is made again, so that its packages stay near the archive's.
if [ ! -s "$TARBALL" ] || [ -n "$(find "$TARBALL" -mtime +30)" ]; then
  echo "==> debootstrap bookworm from $MIRROR (cached in $CACHE)"
  start=$SECONDS
  FRESH="$(mktemp -d /var/tmp/qtc-debootstrap.XXXXXX)"
  debootstrap --variant=minbase bookworm "$FRESH" "$MIRROR" >"$CACHE/debootstrap.log" 2>&1 ||
    { tail -20 "$CACHE/debootstrap.log"; rm -rf "$FRESH"; exit 1; }
  tar -C "$FRESH" -cf "$TARBALL.tmp" . && mv "$TARBALL.tmp" "$TARBALL"
  rm -rf "$FRESH"
  echo "==> debootstrap took $((SECONDS - start)) s"
fi

ROOTFS="$(mktemp -d /var/tmp/qtc-deb-check.XXXXXX)"
cleanup() {
  [ -n "${XVFB:-}" ] && kill "$XVFB" 2>/dev/null || true
  umount "$ROOTFS/tmp/.X11-unix" 2>/dev/null || true
  umount "$ROOTFS/proc" 2>/dev/null || true
  rm -rf "$ROOTFS"
}
trap cleanup EXIT
tar -C "$ROOTFS" -xf "$TARBALL"
# A new user must reach its home in it.
chmod 755 "$ROOTFS"
mount -t proc proc "$ROOTFS/proc"
cp /etc/resolv.conf "$ROOTFS/etc/resolv.conf" 2>/dev/null || true
# Nothing starts services in the root.
printf '#!/bin/sh\nexit 101\n' >"$ROOTFS/usr/sbin/policy-rc.d" && chmod +x "$ROOTFS/usr/sbin/policy-rc.d"
mkdir -p "$ROOTFS/tmp/debs"
cp "$CLI_DEB" "$WINDOW_DEB" "${PREVIOUS[@]}" "$ROOTFS/tmp/debs/"
# in_root CMD...: a command in the root, in a network namespace of its own (the programs'
# single-instance guard apart from the machine's); in_root_net keeps the network for apt.
in_root() { unshare -n chroot "$ROOTFS" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
in_root_net() { chroot "$ROOTFS" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive "$@"; }
apt_install() { in_root_net apt-get install -y -q -o Dpkg::Use-Pty=0 "$@" >"$ROOTFS/tmp/apt.log" 2>&1 ||
  { tail -30 "$ROOTFS/tmp/apt.log"; echo "error: apt-get install $* failed" >&2; exit 1; }; }

in_root_net apt-get update -qq -o APT::Sandbox::User=root
in_root useradd -m tester
# What the root holds before, but for apt's and dpkg's own records.
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /tmp -o -path /var/lib/apt -o -path /var/cache \
    -o -path /var/lib/dpkg -o -path /var/log/apt -o -path /var/log/dpkg.log \
    -o -path /var/log/alternatives.log -o -path /etc/ld.so.cache -o -path /root \) -prune -o -print | sort
}
snapshot >"$ROOTFS/tmp/before"

if [ ${#PREVIOUS[@]} -gt 0 ]; then
  echo "==> installing the previous packages: ${PREVIOUS[*]##*/}"
  apt_install $(for p in "${PREVIOUS[@]}"; do echo "/tmp/debs/${p##*/}"; done)
  in_root dpkg-query -W 'qtc3300-*'
fi
echo "==> apt-get install ./$(basename "$CLI_DEB") (alone: no Qt)"
# The root has no udev of its own: a udevadm that writes down what it is asked stands in
# for it, so that the install's reload and replay of the hidraw devices shows.
mkdir -p "$ROOTFS/run/udev" "$ROOTFS/usr/local/sbin"
printf '#!/bin/sh\necho "$*" >>/tmp/udevadm.log\n' >"$ROOTFS/usr/local/sbin/udevadm"
chmod +x "$ROOTFS/usr/local/sbin/udevadm"
apt_install -o DPkg::Path=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin "/tmp/debs/$(basename "$CLI_DEB")"
for asked in "control --reload-rules" "trigger --subsystem-match=hidraw --action=change"; do
  grep -qxF -- "$asked" "$ROOTFS/tmp/udevadm.log" 2>/dev/null ||
    { echo "error: the install did not run udevadm $asked" >&2; exit 1; }
done
rm -rf "$ROOTFS/run/udev" "$ROOTFS/usr/local/sbin/udevadm" "$ROOTFS/tmp/udevadm.log"
if [ ${#PREVIOUS[@]} -eq 0 ] && in_root dpkg-query -W -f '${Package}\n' | grep -q '^libqt6'; then
  echo "error: the terminal package pulled in Qt" >&2
  exit 1
fi
echo "==> apt-get install ./$(basename "$WINDOW_DEB")"
apt_install "/tmp/debs/$(basename "$WINDOW_DEB")"
in_root dpkg-query -W 'qtc3300-*'
for program in qtc3300-fwupdate-cli qtc3300-hidlist qtc3300-fwimage qtc3300-fwupdate; do
  in_root "/usr/bin/$program" --version || { echo "error: $program --version" >&2; exit 1; }
done
for f in /usr/lib/udev/rules.d/70-qtc3300.rules /usr/share/man/man1/qtc3300-fwupdate-cli.1.gz \
  /usr/share/applications/qtc3300-fwupdate.desktop /etc/logrotate.d/qtc3300-fwupdate-cli \
  /usr/share/icons/hicolor/48x48/apps/qtc3300-fwupdate.png /lib/systemd/system/qtc3300-fwupdate-all.service; do
  [ -e "$ROOTFS$f" ] || { echo "error: $f is missing" >&2; exit 1; }
done

# update AS WHO HISTORY: an emulated controller updated to its end, its entry in HISTORY.
update() {
  local who="$1" history="$2" status=0
  if [ "$who" = root ]; then
    in_root timeout 300 qtc3300-fwupdate-cli --emulate "" --time-scale 50 --yes >"$ROOTFS/tmp/update.log" 2>&1 || status=$?
  else
    unshare -n chroot --userspec=tester:tester "$ROOTFS" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/tester \
      timeout 300 qtc3300-fwupdate-cli --emulate "" --time-scale 50 --yes >"$ROOTFS/tmp/update.log" 2>&1 || status=$?
  fi
  if [ "$status" -ne 0 ] || ! grep -q . "$ROOTFS$history" 2>/dev/null; then
    tail -20 "$ROOTFS/tmp/update.log"
    echo "error: the update as $who ended with $status; history $history: $(cat "$ROOTFS$history" 2>&1 | tail -1)" >&2
    exit 1
  fi
  echo "==> updated an emulated controller as $who: $(tail -1 "$ROOTFS/tmp/update.log")"
}
update root /var/log/qtc3300-fwupdate/history.jsonl
update tester /home/tester/.local/state/qtc3300-fwupdate/history.jsonl

# The support bundle of the installed programs: root's records, and qtc3300-hidlist found
# beside the program (only an installed layout has it there).
in_root qtc3300-fwupdate-cli --support-bundle /tmp/bundle.tar.gz >"$ROOTFS/tmp/bundle.log" 2>&1 ||
  { cat "$ROOTFS/tmp/bundle.log"; echo "error: --support-bundle failed" >&2; exit 1; }
listed="$(tar -tzf "$ROOTFS/tmp/bundle.tar.gz" | sort | tr '\n' ' ')"
for member in history.jsonl hidlist.json controllers.json versions.txt kernel-hid.txt manifest.txt; do
  [[ " $listed" == *" $member "* ]] || [ "$member" = kernel-hid.txt ] ||
    { cat "$ROOTFS/tmp/bundle.log"; echo "error: the support bundle lacks $member: $listed" >&2; exit 1; }
done
echo "==> the support bundle holds $listed"

# The optional unit: not enabled by the install, and on a machine without a supported
# controller its command ends with a status the unit counts as success.
UNIT=/lib/systemd/system/qtc3300-fwupdate-all.service
# The link points into the root, so it is looked at as a link, not followed from here.
[ ! -L "$ROOTFS/etc/systemd/system/multi-user.target.wants/qtc3300-fwupdate-all.service" ] ||
  { echo "error: the install enabled the unit" >&2; exit 1; }
read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' "$ROOTFS$UNIT")"
success=" 0 $(sed -n 's/^SuccessExitStatus=//p' "$ROOTFS$UNIT") "
status=0
in_root timeout 120 "${exec_start[@]}" >"$ROOTFS/tmp/unit.log" 2>&1 || status=$?
[[ "$success" == *" $status "* ]] ||
  { cat "$ROOTFS/tmp/unit.log"; echo "error: the unit's command ended with $status without a controller" >&2; exit 1; }
echo "==> the unit is disabled; without a controller its command ends with $status, a success"

# Root's history stays bounded and keeps more than its last thousand entries: logrotate, as
# its timer runs it, five times over a history grown past the rotation size each time.
echo "==> logrotate over root's history"
apt_install logrotate
LOG="$ROOTFS/var/log/qtc3300-fwupdate"
entry="$(tail -1 "$LOG/history.jsonl")"
per_round=$(((1200 * 1024) / (${#entry} + 1) + 1))
written=1
for round in 1 2 3 4 5; do
  { yes "$entry" || true; } | head -n "$per_round" >>"$LOG/history.jsonl"
  written=$((written + per_round))
  in_root logrotate -s /tmp/logrotate.state /etc/logrotate.d/qtc3300-fwupdate-cli ||
    { echo "error: logrotate refused the package's file" >&2; exit 1; }
  kept=$(find "$LOG" -name 'history.jsonl*' -exec cat {} + | wc -l)
  want=$((written < 1000 ? written : 1000))
  [ "$kept" -ge "$want" ] || { echo "error: round $round: $kept entries kept of the last $want" >&2; exit 1; }
done
[ -e "$LOG/history.jsonl.4" ] && [ ! -e "$LOG/history.jsonl.5" ] ||
  { ls -l "$LOG" >&2; echo "error: not four old histories after five rotations" >&2; exit 1; }
update root /var/log/qtc3300-fwupdate/history.jsonl
in_root qtc3300-fwupdate-cli --history | grep -q . || { echo "error: --history is empty after the rotation" >&2; exit 1; }
echo "==> $(du -sh "$LOG" | cut -f1) kept in $(ls "$LOG" | wc -l) files; entries of ${#entry} bytes"

# systemd's own check of the unit (logrotate brought systemd in).
apt_install systemd
# Its warnings (an unknown key, say) are faults too.
verdict="$(in_root systemd-analyze verify --man=no "$UNIT" 2>&1)" && [ -z "$verdict" ] ||
  { echo "$verdict"; echo "error: systemd-analyze verify $UNIT" >&2; exit 1; }
echo "==> systemd-analyze verify: nothing to say of the unit"

N=90
while [ -e "/tmp/.X$N-lock" ]; do N=$((N + 1)); done
Xvfb ":$N" -screen 0 1000x500x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$N" ] && break; sleep 0.1; done
mkdir -p "$ROOTFS/tmp/.X11-unix" && mount --bind /tmp/.X11-unix "$ROOTFS/tmp/.X11-unix"
echo "==> starting qtc3300-fwupdate in the new root"
set +e
unshare -n chroot "$ROOTFS" /usr/bin/env DISPLAY=":$N" QT_QPA_PLATFORM=xcb timeout 8 /usr/bin/qtc3300-fwupdate &
APP=$!
sleep 5
DISPLAY=":$N" import -window root "$DIR/deb-check.png"
wait "$APP"
rc=$?
set -e
kill "$XVFB" 2>/dev/null || true
XVFB=""
umount "$ROOTFS/tmp/.X11-unix"
# Still running when the time was up: it started and waits at its box.
[ "$rc" -eq 124 ] || { echo "error: qtc3300-fwupdate ended with $rc" >&2; exit 1; }
echo "==> the window starts (screen: $DIR/deb-check.png)"

echo "==> apt-get purge"
in_root_net apt-get purge -y -q qtc3300-fwupdate qtc3300-fwupdate-cli >"$ROOTFS/tmp/apt.log" 2>&1 ||
  { tail -30 "$ROOTFS/tmp/apt.log"; exit 1; }
in_root_net apt-get autoremove --purge -y -q >>"$ROOTFS/tmp/apt.log" 2>&1
snapshot >"$ROOTFS/tmp/after"
left="$(comm -13 "$ROOTFS/tmp/before" "$ROOTFS/tmp/after" | grep -v '^/home/tester' || true)"
ours="$(grep -i 'qtc3300' <<<"$left" || true)"
if [ -n "$ours" ]; then
  echo "$ours"
  echo "error: apt-get purge left the above behind" >&2
  exit 1
fi
[ -z "$left" ] || echo "==> $(wc -l <<<"$left") paths left by the dependencies' purge (systemd's, /run): none ours"
echo "==> installed, run as root and as a user, and purged: nothing of ours left"
