#!/bin/sh
# The generated udev rule applied by a real systemd-udevd (the host's), with no other rule,
# to the hidraw nodes of emulated controllers that arrive over USB: the supported one gets
# the rule's group, mode and uaccess tag, one with the excluded product ID and one of
# another vendor get nothing; a user in plugdev can then open the supported node and no
# other, a user outside it none. Runs in the build folder, inside the VM.
set -u
. "$(dirname "$0")/guest_lib.sh"

sim=sim/uhid/qtc3300-sim
rule=$PWD/generated/70-qtc3300.rules
work=$(mktemp -d)
failures=0
transport=usb

udevd=
for d in /lib/systemd /usr/lib/systemd; do
    [ -x "$d/systemd-udevd" ] && udevd=$d/systemd-udevd && break
done
[ -n "$udevd" ] || { echo "FAIL  no systemd-udevd"; exit 1; }
plugdev=$(getent group plugdev | cut -d: -f3)
[ -n "$plugdev" ] || { echo "FAIL  no plugdev group"; exit 1; }

# The rest runs in a mount namespace of its own: the host root is read-only, and udevd must
# see our rule and nothing else.
if [ "${1:-}" != inside ]; then
    unshare -m sh "$0" inside
    exit $?
fi

mount -t tmpfs run /run
mount -t tmpfs rules /etc/udev/rules.d
for d in /lib/udev/rules.d /usr/lib/udev/rules.d; do
    [ -d "$d" ] && mount -t tmpfs rules "$d"
done
cp "$rule" /etc/udev/rules.d/
# The guest's tests run chrooted into the host's root, where udevadm would otherwise ignore
# settle and control requests.
export SYSTEMD_IGNORE_CHROOT=1
"$udevd" >"$work/udevd.log" 2>&1 &
udevd_pid=$!
# Waits up to 20 s for udevd's control socket.
udevd_up() {
    i=0
    while [ $i -lt 200 ]; do
        udevadm control --ping 2>/dev/null && return 0
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}
check "systemd-udevd runs" udevd_up

# node_of NAME: the hidraw node of controller NAME (attached over USB).
node_of() {
    port=$(place "$1")
    for n in /sys/bus/usb/devices/"$port"/"$port":1.0/*/hidraw/hidraw*; do
        [ -e "$n" ] && echo "/dev/$(basename "$n")" && return 0
    done
}
# opens_as GROUPS NODE: whether a user (nobody) with these supplementary groups opens NODE.
opens_as() {
    setpriv --reuid=65534 --regid=65534 --groups="$1" sh -c "exec 3<>'$2'" 2>/dev/null
}

start_sim app "pid=1502,uniq=vm-udevd-app"
start_sim excluded "pid=1580,uniq=vm-udevd-excluded"
start_sim other "vid=1D6B,pid=1502,uniq=vm-udevd-other"
check "udevd has handled the events" "udevadm settle --timeout=60"
app=$(node_of app)
excluded=$(node_of excluded)
other=$(node_of other)
echo "      nodes: app $app, excluded $excluded, other vendor $other"

mode_of() { stat -c '%a %g' "$1"; }
check "the controller's node: plugdev, mode 0660" "[ \"\$(mode_of '$app')\" = '660 $plugdev' ]"
check "the controller's node is tagged uaccess" \
    "udevadm info --query=property --name='$app' | grep -q '^TAGS=.*:uaccess:'"
for n in excluded other; do
    eval "node=\$$n"
    check "the $n node keeps root's mode 0600" "[ \"\$(mode_of '$node')\" = '600 0' ]"
    check "the $n node is not tagged" \
        "! udevadm info --query=property --name='$node' | grep -q '^TAGS=.*:uaccess:'"
    check "a user in plugdev cannot open the $n node" "! opens_as $plugdev '$node'"
done
check "a user in plugdev opens the controller's node" "opens_as $plugdev '$app'"
check "a user outside plugdev cannot" "! opens_as 65534 '$app'"

kill -TERM "$pid_app" "$pid_excluded" "$pid_other"
wait "$pid_app" "$pid_excluded" "$pid_other"
kill -TERM "$udevd_pid"
wait "$udevd_pid"
[ "$failures" = 0 ] || for f in "$work"/*.log; do
    echo "--- $f ---"
    cat "$f"
done
rm -rf "$work"
echo "$failures failure(s)"
[ "$failures" = 0 ]
