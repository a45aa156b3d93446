#!/bin/sh
# qtc3300-fwupdate, the desktop window as shipped, updating the controller that qtc3300-sim
# presents through /dev/uhid or as a USB device, on Qt's offscreen platform. The program takes no arguments and
# its boxes are modal: Qt itself loads the watcher plugin (tests/vm/qt_watch), which closes
# each box as an operator's OK would and prints what the window shows. Runs in the build
# folder, inside the VM.
set -u
. "$(dirname "$0")/guest_lib.sh"

sim=sim/uhid/qtc3300-sim
window=src/ui/qt/qtc3300-fwupdate
work=$(mktemp -d)
failures=0

single_sim "$work/sim.log" --scenario ""

mkdir -m 700 "$work/xdg"
start=$(date +%s)
# TSAN_OPTIONS matters only to a ThreadSanitizer build.
env QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$PWD/tests/vm/qt-plugins" \
    QT_QPA_GENERIC_PLUGINS=qtcwatch XDG_RUNTIME_DIR="$work/xdg" \
    TSAN_OPTIONS="suppressions=$(dirname "$0")/qt_watch/qt.tsan.supp" \
    "$window" >"$work/out.txt" 2>"$work/trace.txt" </dev/null
rc=$?
echo "      qtc3300-fwupdate took $(($(date +%s) - start)) s"
check "exit status 0" "[ $rc = 0 ]"

kill -TERM "$sim_pid"
wait "$sim_pid"
check "qtc3300-sim ends cleanly" "grep -q '^stopped' '$work/sim.log'"
end_state=$(grep '^stopped' "$work/sim.log")
echo "      $end_state"

title="QTC3300 FWUpdate v1.0.3.1 for Kestrin"
check "the watcher ran in the program" "grep -q '^watch: ' '$work/out.txt'"
check "the start-up warning, closed, and no other box" "in_order '$work/out.txt' \
    'watch: box: Warning: The software is going to update the firmware of multitouch digitizer. Do not touch the screen and turn off your computer during the process.' \
    'watch: box closed' && [ \$(count '^watch: box: ' '$work/out.txt') = 1 ]"
# The download's percentage is the label that shows 1 %; the erase's never does.
download=$(sed -n 's/^watch: label \([0-9]*\):  1 %$/\1/p' "$work/out.txt" | head -n 1)
check "the download's percentages on screen, in order" "[ -n '$download' ] && \
    in_order '$work/out.txt' 'watch: label $download:  1 %' 'watch: label $download:  50 %' \
    'watch: label $download:  100 %'"
check "it ends with the controller held" \
    "[ \"\$(grep '^watch: title: ' '$work/out.txt' | tail -n 1)\" = 'watch: title: $title' ]"
check "the controller is in its application at 1.213 after two restarts" \
    "echo '$end_state' | grep -q ' 2 restarts, .*; application, version 1.213$'"
check "both restarts come as removal notices" "in_order '$work/trace.txt' \
    'OnDeviceChange : removal notice, held controller' \
    '~^/dev/hidraw[0-9]+#0003:F1E3:15FF#col02$' 'leave Download ok' \
    'OnDeviceChange : removal notice, not the held controller' \
    '~^/dev/hidraw[0-9]+#0003:F1E3:1501#col02$'"

if [ "$failures" != 0 ]; then
    echo "--- qtc3300-fwupdate output ---"
    cat "$work/out.txt"
    echo "--- its standard error (trace) ---"
    tr -d '\r' <"$work/trace.txt"
    echo "--- qtc3300-sim output ---"
    cat "$work/sim.log"
fi
rm -rf "$work"
echo "$failures failure(s)"
[ "$failures" = 0 ]
