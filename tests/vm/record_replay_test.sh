#!/bin/sh
# A recording made by qtc3300-fwupdate-cli --record of the controller that qtc3300-sim
# presents through /dev/uhid, replayed through uhid (qtc3300-sim --replay) and in-process
# (--emulate replay:FILE), and a replay ended by a planted difference. Runs in the build
# folder, inside the VM.
set -u
. "$(dirname "$0")/guest_lib.sh"

program_test

# run_sim LOG ARGS...: starts qtc3300-sim and waits for its controller to join.
run_sim() {
    log=$1
    shift
    "$sim" "$@" >"$log" 2>&1 &
    sim_pid=$!
    check "qtc3300-sim joins the bus ($*)" "await '^joined ' '$log'"
}
stop_sim() {
    kill -TERM "$sim_pid"
    wait "$sim_pid"
    sim_rc=$?
}

run_sim "$work/sim.log" --scenario ""
"$cli" --yes --record "$work/rec.jsonl" --result-file "$work/result.txt" \
    >"$work/out.txt" 2>&1 </dev/null
check "the recorded update ends with 0" "[ $? = 0 ]"
stop_sim
check "the recording has its header, reports and departures" \
    "head -n 1 '$work/rec.jsonl' | grep -q '\"ev\":\"header\"' &&
     grep -q '\"ev\":\"read\"' '$work/rec.jsonl' && grep -q '\"ev\":\"read_failed\"\|\"type\":\"handle\"' '$work/rec.jsonl'"
echo "      $(wc -l <"$work/rec.jsonl") lines"

run_sim "$work/replay.log" --replay "$work/rec.jsonl"
"$cli" --yes --result-file "$work/result.txt" >"$work/out2.txt" 2>&1 </dev/null
check "the update against its replay through uhid ends with 0" "[ $? = 0 ]"
stop_sim
check "qtc3300-sim replayed every recorded command" \
    "grep -q '^replayed \([0-9]*\) of \1 recorded commands$' '$work/replay.log' && [ $sim_rc = 0 ]"

"$cli" --yes --emulate "replay:$work/rec.jsonl" --time-scale 10 \
    --result-file "$work/result.txt" >"$work/out3.txt" 2>&1 </dev/null
check "the same recording replayed in-process ends with 0" "[ $? = 0 ]"
check "and without a difference" "! grep -q 'replay ended' '$work/out3.txt'"

# The 300th write changed at byte 10: the replay ends there, and the update fails.
awk 'index($0, "\"ev\":\"write\"") && ++n == 300 {
         i = index($0, "\"data\":\"") + 8 + 20
         c = substr($0, i, 1) == "f" ? "0" : "f"
         $0 = substr($0, 1, i - 1) c substr($0, i + 1)
     } { print }' "$work/rec.jsonl" >"$work/planted.jsonl"
run_sim "$work/planted.log" --replay "$work/planted.jsonl" --time-scale 10
env QTC_TEST_TIME_SCALE_ON_HID=1 "$cli" --yes --time-scale 10 \
    --result-file "$work/result.txt" >"$work/out4.txt" 2>&1 </dev/null
check "the update against a replay with a planted difference fails" "[ $? = 1 ]"
stop_sim
check "the replay names the command and the byte" \
    "grep -q '^replay ended: command 300 (recording line [0-9]*) differs at byte 10: expected 03 ' '$work/planted.log'"
check "qtc3300-sim ends with 1" "[ $sim_rc = 1 ]"

end_test out.txt sim.log out2.txt replay.log out3.txt out4.txt planted.log
