#!/bin/sh
# qtc3300-fwupdate-cli, as shipped, updating the controller that qtc3300-sim presents through
# /dev/uhid or as a USB device ($QTC_VM_TRANSPORT): the kernel removes and makes the HID
# device at every restart, the program sees it through hidraw and sysfs. Runs in the build
# folder, inside the VM.
#
#   sh cli_update_test.sh CASE
#
# CASE: update (from the application, with touch reports streaming all the while), loader
# (already in the boot loader), leave (leaves at block 300, back in its boot loader),
# noreturn (never back after the erase; time scaled 10 times), newer (already at 1.213).
set -u
. "$(dirname "$0")/guest_lib.sh"

program_test
case=${1:-}

sim_scale=1
cli_scale=
expect=0
case $case in
update) scenario="touch=5ms" ;;
loader) scenario="mode=loader" ;;
leave) scenario="leave=3A01@300" ;;
noreturn)
    # Four one-minute waits: ten times faster, the controller's delays alike.
    scenario="noreturn"
    sim_scale=10
    cli_scale=10
    expect=1
    ;;
newer)
    scenario="version=1.213"
    expect=2
    ;;
*)
    echo "usage: cli_update_test.sh update|loader|leave|noreturn|newer" >&2
    exit 2
    ;;
esac

single_sim "$work/sim.log" --scenario "$scenario" --time-scale "$sim_scale"

start=$(date +%s)
if [ -n "$cli_scale" ]; then
    env QTC_TEST_TIME_SCALE_ON_HID=1 "$cli" --trace --time-scale "$cli_scale" \
        --result-file "$work/result.txt" >"$work/out.txt" 2>"$work/trace.txt" </dev/null
else
    "$cli" --trace --result-file "$work/result.txt" >"$work/out.txt" 2>"$work/trace.txt" </dev/null
fi
rc=$?
echo "      qtc3300-fwupdate-cli took $(($(date +%s) - start)) s"
check "exit status $expect" "[ $rc = $expect ]"

kill -TERM "$sim_pid"
wait "$sim_pid"
check "qtc3300-sim ends cleanly" "grep -q '^stopped' '$work/sim.log'"
end_state=$(grep '^stopped' "$work/sim.log")
echo "      $end_state"

# The last line of the output, the controller as the emulator saw it at the end.
last_is() { [ "$(tail -n 1 "$work/out.txt" | tr -d '\r')" = "$1" ]; }
ended_as() { echo "$end_state" | grep -q "$1"; }
finished="Firmware update finished: the controller reports firmware 1.213."
removal_held="OnDeviceChange : removal notice, held controller"
removal_other="OnDeviceChange : removal notice, not the held controller"

case $case in
update)
    check "the course of plain lines, in order" "in_order '$work/out.txt' \
        '| The software is going to update the firmware of multitouch digitizer. Do |' \
        'Erase : 0 %' 'Download : 0 %' 'Erasing...' 'Eras Finish, Wait for controller reset!' \
        'Erase : 100 %' 'Download : 1 %' 'Download : 50 %' 'Download : 100 %' '$finished'"
    check "it ends with the finish line" "last_is '$finished'"
    check "nothing in the error log" "[ \$(count '^Error log' '$work/out.txt') = 0 ]"
    check "the controller is in its application at 1.213 after two restarts" \
        "ended_as ' 2 restarts, .*; application, version 1.213$'"
    # The erase's restart is acted on through the removal notice of the held handle; the
    # download's comes after the stage has released the handle, and is still noticed.
    check "both restarts come as removal notices from the hung-up hidraw file" \
        "in_order '$work/trace.txt' '~#0003:F1E3:1501#col02$' 'ZORA : EnumerateHidDevices...OK' \
        '$removal_held' 'Find HID Device' '~^/dev/hidraw[0-9]+#0003:F1E3:15FF#col02$' \
        'leave Download ok' '$removal_other' 'Find HID Device' \
        '~^/dev/hidraw[0-9]+#0003:F1E3:1501#col02$'"
    check "two removal notices in all" "[ \$(count 'removal notice' '$work/trace.txt') = 2 ]"
    # A touch report every 5 ms on both collections, paused only while off the bus; none was
    # taken for a reply, or a block's echo check or a query would have failed above.
    # A touch report taken for a reply fails its exchange, which is then sent again: the
    # update may still succeed, but the controller sees more commands. A clean update sends
    # 1653: the start-up's version query (3), each of three attaches' identification and
    # loader queries (3 x 5), invalidate and restart (2), loader ready and erase (2), the
    # 1629 blocks, the image check and the restart (2).
    check "every command sent once: none was answered by a touch report" \
        "ended_as '^stopped: 1653 commands,'"
    check "touch reports streamed during the update" \
        "[ \$(echo '$end_state' | sed -n 's/.* \([0-9]*\) touch reports.*/\1/p') -ge 200 ]"
    ;;
loader)
    check "the course of plain lines, in order" "in_order '$work/out.txt' \
        'Erase : 0 %' 'Download : 0 %' 'Loader Ready!' 'Erase : 100 %' 'Download : 1 %' \
        'Download : 100 %' '$finished'"
    check "no erase stage: the boot loader is used as found" \
        "[ \$(count '^Erasing...$' '$work/out.txt') = 0 ]"
    check "it ends with the finish line" "last_is '$finished'"
    check "nothing in the error log" "[ \$(count '^Error log' '$work/out.txt') = 0 ]"
    check "the controller is in its application at 1.213 after one restart" \
        "ended_as ' 1 restarts, .*; application, version 1.213$'"
    check "the restart comes as a removal notice" "in_order '$work/trace.txt' \
        '~^/dev/hidraw[0-9]+#0003:F1E3:15FF#col02$' 'leave Download ok' '$removal_other' \
        'Find HID Device' '~^/dev/hidraw[0-9]+#0003:F1E3:1501#col02$'"
    ;;
leave)
    check "the course of plain lines, in order" "in_order '$work/out.txt' \
        'Erasing...' 'Erase : 100 %' 'Download : 1 %' \
        '~^Error log: Downalod Fail: Page: [0-9]+, Block: [0-9]+, CRC: [0-9A-F][0-9A-F]$' \
        'Downloading Fail!' 'Firmware Update Error, Wait Retry (2)!' 'Loader Ready!' \
        'Download : 1 %' 'Download : 100 %' '$finished'"
    check "one retry" "[ \$(count 'Wait Retry' '$work/out.txt') = 1 ]"
    check "it ends with the finish line" "last_is '$finished'"
    check "the controller is in its application at 1.213 after three restarts" \
        "ended_as ' 3 restarts, .*; application, version 1.213$'"
    check "the departure mid-download comes as a removal notice" "in_order '$work/trace.txt' \
        '$removal_held' '~^/dev/hidraw[0-9]+#0003:F1E3:15FF#col02$' '~removal notice' \
        '~^/dev/hidraw[0-9]+#0003:F1E3:15FF#col02$' 'leave Download ok' '$removal_other'"
    ;;
noreturn)
    check "the retries and the final failure, in order" "in_order '$work/out.txt' \
        'Eras Finish, Wait for controller reset!' 'Wait device response: 60 secs' \
        'Error log: Wait Erase PnP timeout!' 'Error log: Please try again.' \
        'Firmware Update Error, Wait Retry (2)!' 'Error log: Wait Download PnP timeout!' \
        'Firmware Update Error, Wait Retry (1)!' 'Error log: Wait Download PnP timeout!' \
        'Firmware Update Error, Wait Retry (0)!' 'Error log: Wait Download PnP timeout!' \
        'Firmware update FAIL! Please try again!' \
        'Firmware update failed after its retries; result file: $work/result.txt'"
    check "four whole waits" "[ \$(count '^Wait device response: 60 secs$' '$work/out.txt') = 4 ]"
    printf 'FAIL\r\nWait Erase PnP timeout!\r\nPlease try again.\r\n' >"$work/expected.txt"
    for _ in 1 2 3; do
        printf 'Wait Download PnP timeout!\r\nPlease try again.\r\n' >>"$work/expected.txt"
    done
    check "the result file: FAIL and the error log" "cmp '$work/expected.txt' '$work/result.txt'"
    check "the controller stayed off the bus after its one restart" \
        "ended_as ' 1 restarts, .*; off the bus, .*version 1.100$'"
    check "its departure came as a removal notice" \
        "[ \$(count '$removal_held' '$work/trace.txt') = 1 ]"
    ;;
newer)
    sed -n 's/^| \(.*[^ ]\) *|$/\1/p' "$work/out.txt" >"$work/box.txt"
    check "the box text" "in_order '$work/box.txt' \
        'The current firmware version is newer than the version in the' 'application.' \
        'You do not need to upgrade the firmware of the touch device.'"
    check "the box is the Warning box" "grep -q '^+- Warning -' '$work/out.txt'"
    check "it ends with the refusal" \
        "last_is \"Nothing to update: the controller's firmware 1.213 is not older than 1.213.\""
    check "the window never opened" "[ \$(count '^Erase : ' '$work/out.txt') = 0 ]"
    check "the controller is untouched" "ended_as ' 0 restarts, .*; application, version 1.213$'"
    ;;
esac
check "no result file unless it failed" \
    "[ $expect = 1 ] || [ ! -e '$work/result.txt' ]"

if [ "$failures" != 0 ]; then
    echo "--- qtc3300-fwupdate-cli output ---"
    cat "$work/out.txt"
    echo "--- its trace ---"
    tr -d '\r' <"$work/trace.txt"
    echo "--- qtc3300-sim output ---"
    cat "$work/sim.log"
    [ -e "$work/result.txt" ] && { echo "--- result file ---"; od -c "$work/result.txt"; }
fi
rm -rf "$work"
echo "$failures failure(s)"
[ "$failures" = 0 ]
