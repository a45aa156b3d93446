#!/bin/sh
# The generated udev rule against the kernel's own device tree: udevadm test gives the
# emulated controller's hidraw node the uaccess tag and to the plugdev group with mode 0660,
# and leaves the node of a device with the excluded product ID alone. Runs in the build
# folder, inside the VM.
set -u
. "$(dirname "$0")/guest_lib.sh"

sim=sim/uhid/qtc3300-sim
rule=generated/70-qtc3300.rules
work=$(mktemp -d)
failures=0
pids=""

# The hidraw node of the uhid device F1E3:<pid>, waiting up to 20 s for it.
node_of() {
    i=0
    while [ $i -lt 200 ]; do
        for n in /sys/class/hidraw/hidraw*; do
            case $(basename "$(readlink -f "$n/device")") in
            0003:F1E3:$1.*) echo "$n" && return 0 ;;
            esac
        done
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

# udevadm test with only the system's rules and ours, in a mount namespace of its own so
# that the read-only host root stays as it is.
udev_test() {
    unshare -m sh -c "mount -t tmpfs rules /etc/udev/rules.d &&
        cp '$rule' /etc/udev/rules.d/ &&
        udevadm test --action=add '$1'" >"$2" 2>&1
}

command -v udevadm >/dev/null || { echo "FAIL  no udevadm"; exit 1; }
plugdev=$(getent group plugdev | cut -d: -f3)

for pid in 1502 1580; do
    "$sim" --scenario "pid=$pid,uniq=vm-udev-$pid" >"$work/sim-$pid.log" 2>&1 &
    pids="$pids $!"
done
app=$(node_of 1502)
check "the controller F1E3:1502 has a hidraw node" "[ -n '$app' ]"
excluded=$(node_of 1580)
check "the device F1E3:1580 has a hidraw node" "[ -n '$excluded' ]"

if [ -n "$app" ]; then
    udev_test "$app" "$work/app.log"
    check "udevadm test reads the rule" "grep -q '70-qtc3300.rules' '$work/app.log'"
    check "the controller's node is tagged uaccess" "grep -q '^TAGS=.*:uaccess:' '$work/app.log'"
    check "the controller's node goes to plugdev" "grep -q 'rules:[0-9]* GROUP $plugdev\$' '$work/app.log'"
    check "the controller's node has mode 0660" "grep -q 'rules:[0-9]* MODE 0660\$' '$work/app.log'"
fi
if [ -n "$excluded" ]; then
    udev_test "$excluded" "$work/excluded.log"
    check "the excluded product ID's node is not tagged" \
        "! grep -q '^TAGS=.*:uaccess:' '$work/excluded.log'"
    check "the excluded product ID's node keeps its group" \
        "! grep -q 'qtc3300.rules:[0-9]* GROUP' '$work/excluded.log'"
fi

for p in $pids; do kill -TERM "$p"; done
wait

if [ "$failures" != 0 ]; then
    for f in "$work"/*.log; do
        echo "--- $f ---"
        cat "$f"
    done
fi
rm -rf "$work"
echo "$failures failure(s)"
[ "$failures" = 0 ]
