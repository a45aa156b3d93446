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

TAG="qf$$"                       # names unique to this run, so that two runs coexist
CTL="$TAG-ctl"
WORK="$(mktemp -d /tmp/qtc-fleet.XXXXXX)"
NET="10.231.$(($$ % 250)).0"
PREFIX="${NET%.0}"
declare -a PIDS=()

cleanup() {
  set +e
  for f in "$WORK"/h*/holder.pid; do [ -e "$f" ] && PIDS+=("$(cat "$f")"); done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null; done
  for n in $(seq "$HOSTS"); do ip netns del "$TAG-h$n" 2>/dev/null; done
  ip netns del "$CTL" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ---- the network: the bridge in the control node's namespace, one veth per host
ip netns add "$CTL"
ip -n "$CTL" link set lo up
ip -n "$CTL" link add br0 type bridge
ip -n "$CTL" addr add "$PREFIX.1/24" dev br0
ip -n "$CTL" link set br0 up

ssh-keygen -q -t ed25519 -N '' -f "$WORK/client_key"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_key"
mkdir -p /run/sshd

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

INV="$WORK/inventory.yml"
{
  echo "all:"
  echo "  vars:"
  echo "    ansible_user: root"
  echo "    ansible_ssh_private_key_file: $WORK/client_key"
  echo "    ansible_ssh_common_args: '-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=20'"
  echo "    ansible_python_interpreter: /usr/bin/python3"
  echo "    qtc_program: $CLI"
  echo "    qtc_time_scale: 10"
  echo "  children:"
  echo "    canary:"
  echo "      hosts:"
  echo "        h1:"
  echo "    fleet:"
  echo "      hosts:"
} >"$INV"

for n in $(seq "$HOSTS"); do
  ns="$TAG-h$n"
  addr="$PREFIX.$((n + 10))"
  dir="$WORK/h$n"
  mkdir -p "$dir/records"
  IFS='|' read -r emulate all busy <<<"$(host_kind "$n")"
  ip netns add "$ns"
  ip link add "$TAG-v$n" type veth peer name "$TAG-p$n"
  ip link set "$TAG-v$n" netns "$ns"
  ip link set "$TAG-p$n" netns "$CTL"
  ip -n "$CTL" link set "$TAG-p$n" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$TAG-v$n" name eth0
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
  cat >"$dir/sshd_config" <<CONF
ListenAddress $addr
HostKey $WORK/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $WORK/client_key.pub
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 100
SetEnv QTC3300_RECORD=$dir/recording.jsonl
CONF
  holder=""
  if [ "$busy" = busy ]; then
    # a long update of another copy: its restart never ends within the test
    holder="timeout 900 $CLI --emulate slow=900s@1 --record-folder $dir/holder --yes >/dev/null 2>&1 & echo \$! >$dir/holder.pid;"
  fi
  ip netns exec "$ns" unshare -m --propagation private sh -c \
    "mount -t tmpfs tmpfs /run/lock && $holder exec /usr/sbin/sshd -D -e -f $dir/sshd_config" \
    >"$dir/sshd.log" 2>&1 &
  PIDS+=($!)
  {
    echo "        h$n:"
    echo "          ansible_host: $addr"
    echo "          qtc_record_folder: $dir/records"
    echo "          qtc_emulate: '$emulate'"
    echo "          qtc_emulate_state: $dir/state.json"
    [ "$all" = true ] && echo "          qtc_all: true"
  } >>"$INV"
done

# every sshd answering, within a bound
for n in $(seq "$HOSTS"); do
  for _ in $(seq 100); do
    ip netns exec "$CTL" timeout 2 bash -c "echo >/dev/tcp/$PREFIX.$((n + 10))/22" 2>/dev/null && break
    sleep 0.1
  done
done

export ANSIBLE_COLLECTIONS_PATH="$ROOT/ansible/collections" ANSIBLE_FORKS=50 \
  ANSIBLE_SSH_CONTROL_PATH_DIR="$WORK/cp" ANSIBLE_LOCAL_TEMP="$WORK/tmp" \
  ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_HOME="$WORK/ansible-home"
play() {  # LOG [options]: the rollout from the control node's namespace
  local log="$1"
  shift
  local rc=0
  ip netns exec "$CTL" timeout 600 ansible-playbook -i "$INV" "$ROOT/ansible/rollout.yml" \
    -e "records_dir=$WORK/fleet-records" "$@" >"$log" 2>&1 || rc=$?
  sed -n '/TASK \[One line per host\]/,/^PLAY RECAP/{/^PLAY RECAP/!p}' "$log"
  sed -n '/PLAY RECAP/,$p' "$log"
  return "$rc"
}
fail() { echo "rollout test: FAIL: $*" >&2; exit 1; }
recap() {  # LOG HOST FIELD: the host's count in the recap
  sed -n "s/^$2 *: .*$3=\([0-9]*\).*/\1/p" "$1"
}
writes_erase_or_block() {  # FILE: whether a recording holds an erase or a block write
  grep -q '"ev":"write".*"data":"03..3A0[14]' "$1"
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
