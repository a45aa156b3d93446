# Helpers of the shell guest tests; sourced, not run. A test sets `failures=0` first.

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
