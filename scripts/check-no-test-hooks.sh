#!/usr/bin/env bash
# check-no-test-hooks.sh CLI: the terminal front end CLI, as built without QTC_TEST_HOOKS
# (installed, packaged, Release), honours none of the test variables: with them set,
# --time-scale against the machine's HID devices is still refused, and an emulated update
# keeps its records in the user's own folder, not in the one the variable names.
# Runs the update as user nobody (when root) so that nothing lands in root's records.
set -euo pipefail
cli="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
fail() {
  echo "error: $cli honours a test variable: $*" >&2
  exit 1
}

# Where it can, in namespaces of its own (network, and a /run/lock of its own): a copy
# running on this machine must not stop it, nor see its guard.
isolated=()
[ "$(id -u)" -eq 0 ] && isolated=("$(dirname "${BASH_SOURCE[0]}")/own-guard.sh")

status=0
QTC_TEST_TIME_SCALE_ON_HID=1 "${isolated[@]}" "$cli" --time-scale 10 --list >"$work/out" 2>&1 ||
  status=$?
[ "$status" -eq 5 ] && grep -q -- '--time-scale needs --emulate' "$work/out" ||
  fail "--time-scale against HID was not refused (exit $status: $(head -c 300 "$work/out"))"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  chown 65534:65534 "$work"
  # Where that user may run it: an unpacked package's folder may be root's alone.
  install -m 0755 "$cli" "$work/qtc3300-fwupdate-cli"
  cli="$work/qtc3300-fwupdate-cli"
fi
status=0
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_STATE_HOME="$work/state" \
  QTC_TEST_RECORD_FOLDER="$work/redirected" QTC_TEST_TIME_SCALE_ON_HID=1 \
  "${isolated[@]}" "${as_user[@]}" timeout 120 "$cli" --emulate '' --time-scale 20 --yes \
  >"$work/run" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the emulated update ended with $status: $(tail -c 300 "$work/run")"
[ ! -e "$work/redirected" ] || fail "records went to QTC_TEST_RECORD_FOLDER"
[ -s "$work/state/qtc3300-fwupdate/history.jsonl" ] ||
  fail "no history in the user's own record folder ($(ls -R "$work" | head -20))"
echo "==> $(basename "$cli"): no test variable honoured"
