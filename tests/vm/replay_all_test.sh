#!/bin/sh
# An --all recording of four controllers (tests/recordings/all-four-controllers.jsonl, or the
# one named) replayed whole through uhid: one qtc3300-sim --replay --controller for each of
# its places, each in a place of its own, and one --all run of the tool against the four.
# Runs in the build folder, inside the VM; time scaled 5 times.
#
#   sh replay_all_test.sh RECORDING
set -u
. "$(dirname "$0")/guest_lib.sh"

program_test
recording=${1:?usage: replay_all_test.sh RECORDING}
scale=5

# The places the recording names, in the order qtc3300-sim lists them when refused one.
places=$("$sim" --replay "$recording" --controller '?' 2>&1 |
    sed -n "s/.*--controller '?': the recording has //p" | tr -d ',')
check "the recording names four controllers ($places)" "[ $(echo $places | wc -w) = 4 ]"

n=0
for p in $places; do
    n=$((n + 1))
    "$sim" --replay "$recording" --controller "$p" --place "bench/$n" --time-scale $scale \
        >"$work/$n.log" 2>&1 &
    eval "pid_$n=\$!"
    check "the replay of $p joins the bus in bench/$n" "await '^joined ' '$work/$n.log'"
done

env QTC_TEST_TIME_SCALE_ON_HID=1 "$cli" --all --yes --time-scale $scale \
    >"$work/out.txt" 2>&1 </dev/null
rc=$?
check "the --all run against the four replays ends with 0" "[ $rc = 0 ]"
check "its summary is the recorded run's" \
    "grep -qx '4 controllers: 3 updated, 1 already current, 0 failed.' '$work/out.txt'"
sed -n '/^Summary:$/,$p' "$work/out.txt" | sed 's/^/      /'

for i in $(seq 1 "$n"); do
    eval "kill -TERM \$pid_$i; wait \$pid_$i; rc_$i=\$?"
    echo "      bench/$i: $(grep '^replayed ' "$work/$i.log")"
    check "bench/$i replayed every recorded command and ends with 0" \
        "grep -q '^replayed \([0-9]*\) of \1 recorded commands$' '$work/$i.log' && [ \$rc_$i = 0 ]"
done

end_test out.txt 1.log 2.log 3.log 4.log
