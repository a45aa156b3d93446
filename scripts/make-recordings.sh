#!/usr/bin/env bash
# Remakes the recordings kept under tests/recordings/: the terminal front end's --record of
# updates of emulated controllers, named after how each ends (the replay tests read the
# name). Run it after a change of what the tool sends, and look at the diff.
# usage: scripts/make-recordings.sh BUILD_DIR [--new-only]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CLI="${1:?usage: $0 BUILD_DIR}/src/ui/cli/qtc3300-fwupdate-cli"
OUT="$ROOT/tests/recordings"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# record NAME SCENARIO STATUS [OPTION...]
record() {
    local name="$1" scenario="$2" want="$3" status=0
    shift 3
    local options=(--result-file "$work/result.txt")
    [ $# -gt 0 ] && options=("$@")
    # A single-instance guard of its own: another copy's is not seen there.
    "$ROOT/scripts/own-guard.sh" "$CLI" --emulate "$scenario" --time-scale 20 --yes \
        "${options[@]}" --record "$OUT/$name.jsonl" </dev/null >/dev/null || status=$?
    if [ "$status" -ne "$want" ]; then
        echo "$name: exit status $status, expected $want" >&2
        exit 1
    fi
    echo "$name: $(wc -l <"$OUT/$name.jsonl") lines"
}

# The first three are of the recording's first format (reports whole), kept as they are so
# that the reader is shown to take it: remake them only when the tool's traffic changes.
if [ "${2:-}" != --new-only ]; then
    record whole-update "" 0
    record leave-at-block-300 "leave=3A01@300" 0
    record final-failure-erase "erasefail" 1
fi
record write-fails-at-block-5 "writefail=3A01@5" 0
record touches-during-the-update "touch=40ms*200" 0
# Named all-*: the replay runs them with --all.
record all-four-controllers ";version=1.213;leave=3A01@300;" 0 --all
