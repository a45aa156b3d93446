#!/bin/sh
# qtc3300-fwupdate-cli --support-bundle on a real kernel: the controller that qtc3300-sim
# presents ($QTC_VM_TRANSPORT) found through hidraw and listed, and the kernel's own lines
# of its HID device in the bundle (root reads /dev/kmsg). Runs in the build folder, inside
# the VM.
set -u
. "$(dirname "$0")/guest_lib.sh"

program_test
single_sim "$work/sim.log" --scenario "version=1.213"

# An update refused at the version gate leaves the records an operator would send.
"$cli" --yes --record-folder "$work/records" >"$work/update.txt" 2>&1 </dev/null
"$cli" --support-bundle "$work/bundle.tar.gz" --record-folder "$work/records" \
    >"$work/out.txt" 2>&1 </dev/null
rc=$?
check "exit status 0" "[ $rc = 0 ]"
check "the program says what it wrote" "grep -q '^Support bundle written: ' '$work/out.txt'"
tar -tzf "$work/bundle.tar.gz" >"$work/listed.txt" 2>&1
check "the archive lists controllers.json, versions.txt, kernel-hid.txt and manifest.txt" \
    "for m in controllers.json versions.txt kernel-hid.txt manifest.txt; do grep -qx \$m '$work/listed.txt' || exit 1; done"
tar -xzOf "$work/bundle.tar.gz" controllers.json >"$work/controllers.json" 2>&1
check "the listing found the controller through hidraw" \
    "grep -q '\"path\":\"/dev/hidraw' '$work/controllers.json'"
tar -xzOf "$work/bundle.tar.gz" kernel-hid.txt >"$work/kernel.txt" 2>&1
check "the kernel's lines name the controller's hidraw device" \
    "grep -q ' 0003:F1E3:1501\.[0-9A-F]*: .*hidraw[0-9]' '$work/kernel.txt'"

kill -TERM "$sim_pid"
wait "$sim_pid"
echo "      kernel-hid.txt: $(grep 'hidraw' "$work/kernel.txt" | tail -n 1)"
if [ "$failures" != 0 ]; then
    for f in update.txt out.txt listed.txt controllers.json kernel.txt sim.log; do
        echo "--- $f ---"
        cat "$work/$f"
    done
fi
rm -rf "$work"
echo "$failures failure(s)"
[ "$failures" = 0 ]
