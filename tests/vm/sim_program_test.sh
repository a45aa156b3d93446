#!/bin/sh
# qtc3300-sim as a technician runs it, through uhid and with --usb, and qtc3300-hidlist
# finding what it makes. Runs in the build folder, inside the VM.
set -u
. "$(dirname "$0")/guest_lib.sh"

sim=sim/uhid/qtc3300-sim
list=tools/hidlist/qtc3300-hidlist
work=$(mktemp -d)
failures=0

# Waits up to 20 s for hidlist to show (or, with "gone", no longer show) a vendor
# collection of F1E3:1502.
await_listed() {
    i=0
    while [ $i -lt 200 ]; do
        "$list" --json >"$work/list.json" 2>&1
        if grep -q '#0003:F1E3:1502#' "$work/list.json"; then
            [ "$1" = present ] && grep -q '"usage_page":"FF00"' "$work/list.json" && return 0
        else
            [ "$1" = gone ] && return 0
        fi
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

"$sim" --scenario "pid=1502,uniq=vm-sim-program" --place bench/slot1 >"$work/sim.log" 2>&1 &
sim_pid=$!
check "qtc3300-sim joins the bus" "await 'joined F1E3:1502' '$work/sim.log'"
check "qtc3300-hidlist lists it" "await_listed present"

grep '#0003:F1E3:1502#' "$work/list.json" | grep '"usage_page":"FF00"' >"$work/vendor.json"
grep '#0003:F1E3:1502#' "$work/list.json" | grep '"usage_page":"000D"' >"$work/digitizer.json"
has() { grep -q "$2" "$work/$1.json"; }
check "the vendor collection has 64-byte input and output reports" \
    "has vendor '\"input_length\":64,\"output_length\":64,'"
check "the vendor collection is accepted" "has vendor '\"accepted\":true'"
check "the vendor collection shows its vendor and product" \
    "has vendor '\"vendor\":\"F1E3\",\"product\":\"1502\"'"
check "its path is the hidraw node with bus, vendor and product" \
    "has vendor '\"path\":\"/dev/hidraw[0-9]*#0003:F1E3:1502#col02\"'"
check "the digitizer collection is listed and dropped for lack of output reports" \
    "has digitizer '\"accepted\":false,\"step\":8,'"
check "both collections show the place given as its HID_PHYS, then its HID_UNIQ, and the serial number" \
    "has vendor '\"place\":\"bench/slot1/vm-sim-program\",\"serial\":\"vm-sim-program\"}' && has digitizer '\"place\":\"bench/slot1/vm-sim-program\",'"

# Bounded: a second one that is not refused runs until it is stopped.
timeout 20 "$sim" --scenario "uniq=vm-sim-program" --place bench/slot1 >"$work/second.log" 2>&1
rc=$?
check "a second one in the same place is refused" \
    "[ $rc = 2 ] && grep -q \"place 'bench/slot1/vm-sim-program' is taken\" '$work/second.log'"

kill -TERM "$sim_pid"
wait "$sim_pid"
rc=$?
check "qtc3300-sim ends cleanly on SIGTERM" "[ $rc = 0 ] && grep -q '^stopped' '$work/sim.log'"
check "the controller is gone from the list" "await_listed gone"

"$sim" --scenario "nonsense=1" >"$work/bad.log" 2>&1
rc=$?
check "a bad scenario is refused" "[ $rc = 2 ] && grep -q 'bad scenario' '$work/bad.log'"

# As a USB device: the place is the port, the gadget goes with the program.
"$sim" --usb --place bench/slot1 >"$work/bad.log" 2>&1
rc=$?
check "--place is refused with --usb" "[ $rc = 2 ] && grep -q 'goes without --usb' '$work/bad.log'"
"$sim" --udc dummy_udc.0 >"$work/bad.log" 2>&1
rc=$?
check "--udc is refused without --usb" "[ $rc = 2 ] && grep -q 'goes with --usb' '$work/bad.log'"
"$sim" --usb --udc no_such_udc >"$work/bad.log" 2>&1
rc=$?
check "an unknown UDC is named" \
    "[ $rc = 1 ] && grep -q 'no USB device controller no_such_udc' '$work/bad.log'"
"$sim" --usb --scenario "pid=1502,uniq=vm-sim-usb" >"$work/usb.log" 2>&1 &
usb_pid=$!
check "qtc3300-sim --usb takes the first UDC and joins" \
    "await 'joined F1E3:1502' '$work/usb.log' &&
        grep -q '^USB device controller dummy_udc.0\$' '$work/usb.log'"
check "qtc3300-hidlist lists it in USB port 1-1" \
    "await_listed present &&
        grep '#0003:F1E3:1502#col02' '$work/list.json' | grep -q '\"place\":\"1-1\"}'"
gadgets() { ls /sys/kernel/config/usb_gadget | grep -c '^qtc3300-sim-'; }
check "its gadget is in configfs" "[ \$(gadgets) = 1 ]"
"$sim" --usb --scenario "pid=1503" >"$work/busy.log" 2>&1 &
busy_pid=$!
check "a second one on the same UDC cannot join, and says so" \
    "await '^could not join (the UDC refused the gadget)' '$work/busy.log'"
kill -TERM "$usb_pid" "$busy_pid"
wait "$usb_pid"
rc=$?
wait "$busy_pid"
check "qtc3300-sim --usb ends cleanly on SIGTERM" "[ $rc = 0 ] && grep -q '^stopped' '$work/usb.log'"
check "the gadgets are gone from configfs" "[ \$(gadgets) = 0 ]"
check "the controller is gone from the list" "await_listed gone"

if [ "$failures" != 0 ]; then
    echo "--- qtc3300-sim --usb output ---"
    cat "$work/usb.log" "$work/busy.log"
    echo "--- qtc3300-sim output ---"
    cat "$work/sim.log"
    echo "--- qtc3300-hidlist --json, while it was there ---"
    cat "$work/vendor.json" "$work/digitizer.json"
    echo "--- qtc3300-hidlist --json, now ---"
    "$list" --json
fi
rm -rf "$work"
echo "$failures failure(s)"
[ "$failures" = 0 ]
