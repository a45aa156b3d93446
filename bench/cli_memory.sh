#!/usr/bin/env bash
# Peak resident memory of qtc3300-fwupdate-cli during a whole update of an emulated
# controller: VmHWM of the running process, read from /proc until it ends. The aim is
# under 16 MiB. Measured: about 6.4 MiB (RelWithDebInfo, x86-64), with or without a fault.
#   bash bench/cli_memory.sh [PROGRAM] [SCENARIO] [extra options...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PROGRAM="${1:-$ROOT/build/run/src/ui/cli/qtc3300-fwupdate-cli}"
SCENARIO="${2:-}"
shift $(( $# > 2 ? 2 : $# ))
RESULT="$(mktemp -d)"
trap 'rm -rf "$RESULT"' EXIT
export QTC_TEST_RECORD_FOLDER="$RESULT/records"  # not the machine's history

"$PROGRAM" --emulate "$SCENARIO" --yes --result-file "$RESULT/result.txt" "$@" \
  >"$RESULT/out.txt" 2>&1 </dev/null &
pid=$!
peak=0
while [ -r "/proc/$pid/status" ]; do
  kb="$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)"
  [ -n "$kb" ] && [ "$kb" -gt "$peak" ] && peak="$kb"
  sleep 0.02
done
status=0
wait "$pid" || status=$?
echo "exit status $status, peak resident memory (VmHWM) $peak kB = $(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }') MiB"
tail -n 1 "$RESULT/out.txt"
[ "$status" -eq 0 ] && [ "$peak" -lt $((16 * 1024)) ]
