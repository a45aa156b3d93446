#!/usr/bin/env bash
# The rollout over real SSH: HOSTS test hosts (20 unless given), each a network namespace
# with its own sshd (key-only) on a bridge that lives in a namespace of the test's own, a
# mount namespace of its own for the program's single-instance lock, and its emulated
# controllers from the inventory. The programs run from BUILD on the shared root.
#   rollout-test.sh BUILD [HOSTS]        as root
# Traffic goes only to the addresses of the namespaces made here; everything made is
# removed on every way out.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
HOSTS="${2:-20}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
CLI="$BUILD/src/ui/cli/qtc3300-fwupdate-cli"
[ -x "$CLI" ] || { echo "error: no $CLI" >&2; exit 1; }
[ "$HOSTS" -ge 8 ] && [ "$HOSTS" -le 200 ] || { echo "error: 8 to 200 hosts" >&2; exit 1; }

host_kind() {   # emulate all busy
  case "$1" in
    2) echo "version=1.213|false|" ;;              # already current
    3) echo "uniq=A-$1;uniq=B-$1|true|" ;;         # two controllers, all: true
    4) echo "badecho|false|" ;;                    # fails for good
    5) echo "|false|busy" ;;                       # another copy runs there
    6) echo "mode=loader,uniq=L-$1|false|" ;;      # left in its boot loader
    *) echo "uniq=S-$1|false|" ;;
  esac
}

# shellcheck source=tests/fleet/testbed.sh
source "$ROOT/tests/fleet/testbed.sh"

fail() { echo "rollout test: FAIL: $*" >&2; exit 1; }
recap() {  # LOG HOST FIELD: the host's count in the recap
  sed -n "s/^$2 *: .*$3=\([0-9]*\).*/\1/p" "$1"
}
writes_erase_or_block() {  # FILE: whether a recording holds an erase or a block write
  grep -qi '"ev":"write".*"data":"03..3a0[14]' "$1"
}
step() { echo "==> rollout test: $*"; }

START=$(date +%s)
step "check mode over $HOSTS hosts"
play "$WORK/check.log" --check --diff -e rollout_max_fail_percentage=100 || true
for n in $(seq "$HOSTS"); do
  [ -e "$WORK/h$n/recording.jsonl" ] || [ "$n" = 5 ] || fail "h$n: the check ran no program"
  if [ -e "$WORK/h$n/recording.jsonl" ] && writes_erase_or_block "$WORK/h$n/recording.jsonl"; then
    fail "h$n: check mode sent an erase or a block"
  fi
  [ ! -e "$WORK/h$n/records/history.jsonl" ] || fail "h$n: check mode wrote a history entry"
done
[ "$(recap "$WORK/check.log" h7 changed)" = 1 ] || fail "check mode does not report h7 due"
[ "$(recap "$WORK/check.log" h2 changed)" = 0 ] || fail "check mode reports the current h2 due"
grep -q '^+sim-1: 1.213' "$WORK/check.log" || fail "no diff of the version after"
[ -z "$(ls -A "$WORK/fleet-records" 2>/dev/null)" ] || fail "check mode kept records on the control node"

step "first rollout (batches of 10, at most 30 % failing a batch)"
play "$WORK/first.log" -e rollout_batch=10 -e rollout_max_fail_percentage=30 || true
for n in $(seq "$HOSTS"); do
  changed="$(recap "$WORK/first.log" "h$n" changed)"
  failed="$(recap "$WORK/first.log" "h$n" failed)"
  case "$n" in
    2) want="0 0" ;;
    4 | 5) want="0 1" ;;
    *) want="1 0" ;;
  esac
  [ "$changed $failed" = "$want" ] || fail "first run h$n: changed=$changed failed=$failed, wanted $want"
done
grep -q "another copy of qtc3300-fwupdate-cli is running" "$WORK/first.log" || fail "no message for h5"
grep -q "failed after its retries" "$WORK/first.log" || fail "no message for h4"
ls "$WORK/fleet-records/h4/"FW_UpdateResult*.txt >/dev/null || fail "h4's result file not on the control node"
grep -q '^FAIL' "$WORK/fleet-records/h4/"FW_UpdateResult*.txt || fail "h4's result file holds no FAIL"
grep -q '"outcome": *"failed"' "$WORK/fleet-records/h4/"history-*.jsonl || fail "h4's history line missing"
[ "$(cat "$WORK/fleet-records/h3/"history-*.jsonl | grep -c '"outcome": *"finished"')" = 2 ] ||
  fail "h3's two controllers' history lines missing"
grep -q '"outcome": *"finished"' "$WORK/fleet-records/h1/"history-*.jsonl || fail "h1's history line missing"
grep -q '"h4: failed updated= current= failed=sim-1 ' "$WORK/first.log" || fail "no summary line for h4"

step "second rollout: nothing left to change"
rm -f "$WORK"/h*/recording.jsonl
play "$WORK/second.log" -e rollout_max_fail_percentage=100 || true
for n in $(seq "$HOSTS"); do
  [ "$(recap "$WORK/second.log" "h$n" changed)" = 0 ] || fail "second run changed h$n"
  case "$n" in 4 | 5) ;; *) [ "$(recap "$WORK/second.log" "h$n" failed)" = 0 ] || fail "second run failed h$n" ;; esac
done

step "a failing batch stops the rollout"
# batches of 3 with no failure allowed: h4 fails in the first batch after the canary
for n in $(seq "$HOSTS"); do rm -f "$WORK/h$n/state.json"; done
play "$WORK/stop.log" -e rollout_batch=3 -e rollout_max_fail_percentage=0 || true
grep -q "h4 .*failed=1" "$WORK/stop.log" || fail "h4 did not fail"
[ -z "$(recap "$WORK/stop.log" "h$HOSTS" ok)" ] || fail "the batches after h4's ran"
grep -q "NO MORE HOSTS LEFT" "$WORK/stop.log" || fail "ansible does not say the rollout stopped"
step "passed: $HOSTS hosts, 4 runs in $(($(date +%s) - START)) s"
