#!/bin/bash
# The system journal as an administrator reads it: an update on an emulated controller
# leaves its start and its end, found with journalctl by the program's MESSAGE_ID; without
# a journal the same update says nothing of one and ends as before.
# Run as root in a mount namespace of its own (the single-instance guard's /run/lock, and a
# journald of the test's own where the machine runs none). Exit 77: skipped.
#   journal_test.sh CLI_PROGRAM
set -euo pipefail

cli="$1"
id=e1964b91eabf4143a46798c3763fd49d
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for its mount namespace"; exit 77; }
command -v journalctl >/dev/null || { echo "skipped: no journalctl"; exit 77; }

if [ -z "${QTC_JOURNAL_TEST_INNER:-}" ]; then
  export QTC_JOURNAL_TEST_INNER=1
  exec unshare -m "$0" "$@"
fi

work="$(mktemp -d /tmp/qtc-journal-test.XXXXXX)"
journald_pid=
finish() {
  [ -n "$journald_pid" ] && kill "$journald_pid" 2>/dev/null && wait "$journald_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
mount --make-rprivate /
# With the machine's journald the entries go to its journal; without one the test runs its
# own, with /run (and /var/log/journal, where it exists) in memory, so that nothing of it is
# left on the machine.
machine_journal=false
[ -S /run/systemd/journal/socket ] && machine_journal=true
if ! $machine_journal; then
  [ -x /lib/systemd/systemd-journald ] || { echo "skipped: no journald"; exit 77; }
  mount -t tmpfs run /run
  mkdir -p /run/lock /run/systemd
  [ ! -d /var/log/journal ] || mount -t tmpfs journal /var/log/journal
else
  mount -t tmpfs lock /run/lock
fi

# update FOLDER: one update of an emulated controller; prints its run id.
update() {
  local folder="$1" status=0
  timeout 60 "$cli" --emulate "serial=JT-1" --time-scale 100 --record-folder "$folder" \
    >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL: the update ended with $status"; cat "$work/out" "$work/err"; exit 1
  fi
  sed -n 's/.*"run":"\([0-9a-f]*\)".*"outcome":"finished".*/\1/p' "$folder/history.jsonl"
}

# No journal: no socket at all. Nothing about it on the screen, the same exit status.
$machine_journal && mount -t tmpfs nojournal /run/systemd
update "$work/records-none" >/dev/null
if [ -s "$work/err" ]; then
  echo "FAIL: without a journal the update wrote to standard error:"; cat "$work/err"; exit 1
fi
$machine_journal && umount /run/systemd
echo "ok: without a journal the update ends with 0 and says nothing of it"

if ! $machine_journal; then
  /lib/systemd/systemd-journald >"$work/journald.log" 2>&1 &
  journald_pid=$!
  for _ in $(seq 100); do [ -S /run/systemd/journal/socket ] && break; sleep 0.1; done
  [ -S /run/systemd/journal/socket ] || { echo "FAIL: journald did not start"; exit 1; }
fi

run="$(update "$work/records")"
[ -n "$run" ] || { echo "FAIL: no finished entry in the history"; exit 1; }
image="$(sed -n 's/.*"image_sha256":"\([0-9a-f]\{64\}\)".*/\1/p' "$work/records/history.jsonl" | head -1)"
# journald takes the entries in its own time: asked again for at most 10 s.
for _ in $(seq 100); do
  found="$(journalctl -q -o export MESSAGE_ID=$id QTC_RUN="$run" 2>/dev/null || true)"
  [ "$(grep -c '^QTC_EVENT=' <<<"$found")" -ge 2 ] && break
  sleep 0.1
done
echo "$found" | grep -E '^(MESSAGE|PRIORITY|QTC_[A-Z0-9_]+)=' | sort | uniq
for field in QTC_EVENT=start QTC_EVENT=end QTC_OUTCOME=finished QTC_EXIT_STATUS=0 QTC_SERIAL=JT-1 \
  QTC_VERSION_BEFORE=1.100 QTC_VERSION_AFTER=1.213 QTC_EMULATED=1 \
  QTC_PLACE=sim-1 QTC_IMAGE_SHA256="$image" SYSLOG_IDENTIFIER="$(basename "$cli")"; do
  grep -qx "$field" <<<"$found" || { echo "FAIL: no $field in the journal's entries"; exit 1; }
done
echo "ok: journalctl MESSAGE_ID=$id lists the update's start and end"
journalctl -q -o short MESSAGE_ID=$id QTC_RUN="$run"
