#!/bin/bash
# What bash completion offers, from the installed completion files and programs.
#   completion_test.sh PREFIX WITH_WINDOW(0|1)
prefix=$1
with_window=$2
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/record-one.jsonl" "$work/record-two.jsonl"
cd "$work" || exit 1

# offered PROGRAM WORD... : what completing the last WORD offers, one a line.
offered() {
    local program=$1
    shift
    (
        source "$prefix/share/bash-completion/completions/$program"
        COMP_WORDS=("$prefix/bin/$program" "$@")
        COMP_CWORD=$#
        "$(complete -p "$program" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')"
        printf '%s\n' "${COMPREPLY[@]}"
    )
}

# expect NAME "WANTED..." [ABSENT...] -- PROGRAM WORD...: every wanted word is offered and
# no absent one.
expect() {
    local name=$1 wanted=$2 absent=$3
    shift 4
    local got
    got=$(timeout 60 bash -c "$(declare -f offered); prefix='$prefix'; offered \"\$@\"" _ "$@")
    local w
    for w in $wanted; do
        grep -qxF -- "$w" <<<"$got" || { echo "FAIL $name: $w not offered; offered: $got"; failures=$((failures + 1)); }
    done
    for w in $absent; do
        grep -qxF -- "$w" <<<"$got" && { echo "FAIL $name: $w offered; offered: $got"; failures=$((failures + 1)); }
    done
}

expect "cli options" "--emulate --json --list --device --all --result-file --record --version --help" "" \
    -- qtc3300-fwupdate-cli --
expect "cli --record takes a file" "record-one.jsonl record-two.jsonl" "--json" -- qtc3300-fwupdate-cli --record rec
expect "cli --result-file takes a file" "record-one.jsonl" "--json" -- qtc3300-fwupdate-cli --result-file record-o
expect "cli --device takes the places --list shows" "1-1 1-2.3" "--json /dev/hidraw0#0003:F1E3:1501#col02" \
    -- qtc3300-fwupdate-cli --emulate "place=1-1;place=1-2.3" --time-scale 100 --device ""
expect "hidlist options" "--json --sysfs --dev --version --help" "" -- qtc3300-hidlist --
expect "fwimage commands" "info verify --help --version" "" -- qtc3300-fwimage ""
expect "fwimage info takes a file" "record-one.jsonl" "info verify" -- qtc3300-fwimage info rec
if [ "$with_window" = 1 ]; then
    expect "window options" "--help --version" "" -- qtc3300-fwupdate --
fi
[ "$failures" -eq 0 ] && echo "completion: all offered"
exit $((failures > 0))
