# Helpers of the shell guest tests; sourced, not run. A test sets `failures=0` first, or
# calls program_test first.

# program_test: the programs (paths in the build folder), a work folder, no failures yet.
program_test() {
    sim=sim/uhid/qtc3300-sim
    cli=src/ui/cli/qtc3300-fwupdate-cli
    work=$(mktemp -d)
    # The guest's root is the host's, read-only: the program's records go to a folder of the
    # test's.
    export QTC_TEST_RECORD_FOLDER="$work/records"
    failures=0
}

# How the emulated controllers reach the kernel: uhid, or usb (a configfs HID gadget on one
# of dummy_hcd's device controllers; dummy_udc.N is wired to port 1 of root hub N+1, so its
# place is N+1-1). A test over both paths is run once with each.
transport=${QTC_VM_TRANSPORT:-uhid}
attached=0

# attach NAME: the next controller's qtc3300-sim arguments in $where, its place in place_NAME
# (bench/NAME over uhid, its USB port path over usb).
attach() {
    if [ "$transport" = usb ]; then
        where="--usb --udc dummy_udc.$attached"
        eval "place_$1=$((attached + 1))-1"
    else
        where="--place bench/$1"
        eval "place_$1=bench/$1"
    fi
    attached=$((attached + 1))
}

# place NAME: where controller NAME is attached.
place() { eval "echo \"\$place_$1\""; }

# single_sim LOG ARGUMENTS...: one qtc3300-sim in its default place (over usb, on the first
# device controller), output in LOG, process id in sim_pid; waits until the host has it.
single_sim() {
    log=$1
    shift
    if [ "$transport" = usb ]; then
        attach single
        # shellcheck disable=SC2086
        "$sim" $where "$@" >"$log" 2>&1 &
    else
        "$sim" "$@" >"$log" 2>&1 &
    fi
    sim_pid=$!
    check "qtc3300-sim joins the bus ($*)" "await '^joined ' '$log' && await_host single"
}

# await_host NAME: over usb, waits up to 20 s until the host has enumerated controller NAME
# and made its hidraw node (the gadget's bind only starts that); over uhid, at once.
await_host() {
    [ "$transport" = usb ] || return 0
    port=$(place "$1")
    i=0
    while [ $i -lt 200 ]; do
        for node in /sys/bus/usb/devices/"$port"/"$port":1.0/*/hidraw/hidraw*; do
            [ -e "$node" ] && return 0
        done
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

# start_sim NAME SCENARIO [PLACE]: qtc3300-sim in the next place (see attach), or over uhid
# in PLACE, its delays $scale times faster (default 1), its output in $work/NAME.log and its
# process id in pid_NAME; waits until it has joined the bus and the host has it.
start_sim() {
    attach "$1"
    if [ -n "${3:-}" ]; then
        where="--place $3"
        eval "place_$1=$3"
    fi
    # shellcheck disable=SC2086
    "$sim" $where --scenario "$2" --time-scale "${scale:-1}" >"$work/$1.log" 2>&1 &
    eval "pid_$1=\$!"
    check "controller $1 joins the bus ($2)" "await '^joined ' '$work/$1.log' && await_host $1"
}

# end_test FILE...: after a failure the end of each FILE of $work; then removes $work, says
# how many checks failed and ends with status 0 only when none did.
end_test() {
    if [ "$failures" != 0 ]; then
        for f in "$@"; do
            echo "--- $f ---"
            tail -n 30 "$work/$f"
        done
    fi
    rm -rf "$work"
    echo "$failures failure(s)"
    [ "$failures" = 0 ]
}

# check NAME CONDITION: evaluates CONDITION, says ok or FAIL, counts the failures.
check() {
    if eval "$2"; then
        echo "ok    $1"
    else
        echo "FAIL  $1"
        failures=$((failures + 1))
    fi
}

# Waits up to 20 s for `grep -q PATTERN FILE`.
await() {
    i=0
    while [ $i -lt 200 ]; do
        grep -q "$1" "$2" 2>/dev/null && return 0
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

# in_order FILE LINE...: each LINE is a whole line of FILE, after the one before it (other
# lines may come between); a LINE starting with ~ is an extended regular expression instead
# (awk's: no interval expressions).
in_order() {
    file=$1
    shift
    at=0
    for want in "$@"; do
        n=$(tr -d '\r' <"$file" | awk -v from="$at" -v want="$want" '
            NR > from && ((substr(want, 1, 1) == "~" && $0 ~ substr(want, 2)) || $0 == want) {
                print NR; exit
            }')
        if [ -z "$n" ]; then
            echo "      not found after line $at: $want"
            return 1
        fi
        at=$n
    done
}

# count PATTERN FILE: the lines of FILE that match.
count() { tr -d '\r' <"$2" | grep -c -e "$1"; }
