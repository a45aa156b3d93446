#!/bin/sh
# qtc3300-fwupdate-cli with four qtc3300-sim controllers in four places (bench/1 to bench/4,
# or the USB ports 1-1 to 4-1),
# each away 6 s at every restart. Runs in the build folder, inside the VM; time scaled 3
# times.
#
#   sh cli_four_test.sh CASE
#
# CASE: all (one --all run updates the four at once, so they restart at about the same
# moment), device (--device with the second's place updates that one; the other three are
# never sent a command), list (--list names the four places).
set -u
. "$(dirname "$0")/guest_lib.sh"

program_test
case=${1:-}
scale=3
case $case in
all) args="--all" ;;
device | list) args= ;;
*)
    echo "usage: cli_four_test.sh all|device|list" >&2
    exit 2
    ;;
esac

for n in 1 2 3 4; do start_sim $n "restart=6s"; done
[ "$case" = device ] && args="--device $(place 2)"
if [ "$case" = list ]; then
    "$cli" --list --json >"$work/out.txt" 2>&1 </dev/null
    check "--list: exit status 0" "[ $? = 0 ]"
    for n in 1 2 3 4; do
        check "--list names the place $(place $n)" \
            "grep -qF '{\"place\":\"$(place $n)\",' '$work/out.txt'"
    done
    kill -TERM "$pid_1" "$pid_2" "$pid_3" "$pid_4"
    wait
    [ "$failures" = 0 ] || { echo "--- out"; cat "$work/out.txt"; }
    rm -rf "$work"
    echo "$failures failure(s)"
    [ "$failures" = 0 ]
    exit
fi
# Any of the four places, in a basic regular expression.
if [ "$transport" = usb ]; then any='[1-4]-1'; else any='bench/[1-4]'; fi

start=$(date +%s)
# shellcheck disable=SC2086
env QTC_TEST_TIME_SCALE_ON_HID=1 "$cli" --time-scale $scale $args \
    >"$work/out.txt" 2>&1 </dev/null
rc=$?
echo "      qtc3300-fwupdate-cli took $(($(date +%s) - start)) s"
check "exit status 0" "[ $rc = 0 ]"

for n in 1 2 3 4; do
    eval "kill -TERM \$pid_$n; wait \$pid_$n"
    eval "end_$n=\$(grep '^stopped' '$work/$n.log')"
    eval "echo \"      $n \$end_$n\""
done
# ended N PATTERN: controller N's stopped: line matches PATTERN.
ended() { eval "echo \"\$end_$1\"" | grep -q "$2"; }
# The commands of a clean update, each sent once (see cli_update_test.sh).
updated="^stopped: 1653 commands, .* 2 restarts, .*; application, version 1.213$"
untouched="^stopped: 0 commands, .* 0 restarts, .*; application, version 1.100$"

case $case in
all)
    for n in 1 2 3 4; do
        p=$(place $n)
        check "$p took exactly one clean update's commands and ends at 1.213" \
            "ended $n '$updated'"
        check "the summary names $p as updated" \
            "grep -q '^ *$p  *1.100  *1.213  *updated' '$work/out.txt'"
    done
    # Each had begun its erase's restart (2 s off the bus) before any took a block again.
    first_block=$(grep -n "^\\[$any\\] Download : 1 %" "$work/out.txt" | head -n 1 |
        cut -d: -f1)
    for n in 1 2 3 4; do
        p=$(place $n)
        check "$p restarted for its erase before any download began" "[ \"\$(grep -n \
            '^\[$p\] Eras Finish, Wait for controller reset!' '$work/out.txt' |
            head -n 1 | cut -d: -f1)\" -lt '${first_block:-0}' ]"
    done
    check "every line but the warning box and the summary begins with a place" \
        "! sed '/^Summary:\$/,\$d' '$work/out.txt' | grep -v '^[+|]\|^\[$any\] ' | grep -q ."
    check "it ends with the count of outcomes" "[ \"\$(tail -n 1 '$work/out.txt')\" = \
        '4 controllers: 4 updated, 0 already current, 0 failed.' ]"
    ;;
device)
    check "$(place 2) took exactly one clean update's commands and ends at 1.213" \
        "ended 2 '$updated'"
    for n in 1 3 4; do
        check "$(place $n) was never sent a command" "ended $n '$untouched'"
    done
    ;;
esac

[ "$failures" = 0 ] || { echo "--- out"; cat "$work/out.txt"; }
rm -rf "$work"
echo "$failures failure(s)"
[ "$failures" = 0 ]
