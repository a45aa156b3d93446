#!/bin/sh
# qtc3300-fwupdate-cli with two qtc3300-sim controllers in two places (their HID_PHYS, or
# their USB ports):
# the one not being updated must never be sent a command. Runs in the build folder,
# inside the VM.
#
#   sh cli_several_test.sh CASE
#
# CASE: late (B is being updated when A is plugged in; B's restarts take 3 s), loader
# (A waits in its boot loader while B, chosen with --device, never comes back after its
# erase; time scaled 10 times), several (both attached at start, none chosen), shared (both
# attached at start in one place, bench/S, and that place chosen: neither can be told to be
# the controller).
set -u
. "$(dirname "$0")/guest_lib.sh"

program_test
case=${1:-}

scale=1
args=
case $case in
late) a="version=1.100" b="restart=3s" expect=0 ;;
loader)
    a="mode=loader" b="noreturn" expect=1 scale=10
    ;;
several) a="version=1.100" b="version=1.100" expect=8 ;;
shared)
    a="version=1.100,sharedplace" b="version=1.050,sharedplace" expect=8 place=bench/S
    args="--device bench/S"
    ;;
*)
    echo "usage: cli_several_test.sh late|loader|several|shared" >&2
    exit 2
    ;;
esac

start_sim B "$b" "${place:-}"
[ "$case" != late ] && start_sim A "$a" "${place:-}"
[ "$case" = loader ] && args="--device $(place B)"

cli_env=
[ "$scale" != 1 ] && cli_env="QTC_TEST_TIME_SCALE_ON_HID=1"
# shellcheck disable=SC2086
env $cli_env "$cli" --trace ${cli_env:+--time-scale $scale} $args \
    --result-file "$work/result.txt" >"$work/out.txt" 2>"$work/trace.txt" </dev/null &
cli_pid=$!
if [ "$case" = late ]; then
    check "B's update has begun" "await '^Erasing...' '$work/out.txt'"
    start_sim A "$a"
fi
wait "$cli_pid"
rc=$?
check "exit status $expect" "[ $rc = $expect ]"

kill -TERM "$pid_A" "$pid_B"
wait "$pid_A" "$pid_B"
a_end=$(grep '^stopped' "$work/A.log")
b_end=$(grep '^stopped' "$work/B.log")
echo "      A $a_end"
echo "      B $b_end"
finished="Firmware update finished: the controller reports firmware 1.213."

check "A was never sent a command" "echo '$a_end' | grep -q '^stopped: 0 commands,'"
case $case in
late)
    check "B ends in its application at 1.213" \
        "echo '$b_end' | grep -q ' 2 restarts, .*; application, version 1.213$'"
    check "it ends with the finish line" "[ \"\$(tail -n 1 '$work/out.txt')\" = '$finished' ]"
    ;;
loader)
    check "A is still in its boot loader" "echo '$a_end' | grep -q '; boot loader, '"
    check "no success while B is away" "! grep -q 'Success\|finished' '$work/out.txt'"
    ;;
several)
    check "B was never sent a command" "echo '$b_end' | grep -q '^stopped: 0 commands,'"
    check "both places are named" \
        "grep -q '^  $(place A)  ' '$work/out.txt' && grep -q '^  $(place B)  ' '$work/out.txt'"
    ;;
shared)
    check "B was never sent a command" "echo '$b_end' | grep -q '^stopped: 0 commands,'"
    check "the place and both devices are named" \
        "grep -q '^  bench/S: /dev/hidraw[0-9]*#0003:F1E3:1501#col02, /dev/hidraw[0-9]*#' '$work/out.txt'"
    ;;
esac
[ $failures = 0 ] || { echo "--- out"; cat "$work/out.txt"; }
rm -rf "$work"
[ $failures = 0 ]
