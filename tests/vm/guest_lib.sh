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

# start_sim NAME SCENARIO [PLACE]: qtc3300-sim in place PLACE (default bench/NAME), its
# delays $scale times faster (default 1), its output in $work/NAME.log and its process id
# in pid_NAME; waits until it has joined the bus.
start_sim() {
    "$sim" --place "${3:-bench/$1}" --scenario "$2" --time-scale "${scale:-1}" >"$work/$1.log" 2>&1 &
    eval "pid_$1=\$!"
    check "controller $1 joins the bus ($2)" "await '^joined ' '$work/$1.log'"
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
