#!/usr/bin/env bash
# The rollout's cost at fleet size: the playbook over 50 test hosts with forks 50 against
# the same over one host, each host updating one emulated controller at --time-scale 10
# over SSH (the rollout test's hosts, tests/fleet/testbed.sh), with no canary, so that both
# are one batch. Prints each run's wall time, the control node's CPU (user+system of
# ansible-playbook and everything it starts, its SSH masters too) and peak memory (the
# largest process), the test hosts' CPU (their sshd, Python and program runs, which share
# this machine's cores with the control node here), the medians, and the ratio of the
# medians' wall times; exits 3 when it is above 1.5. The CPU figures come from cgroup v1's
# cpuacct where the machine has it ("-" otherwise). Each run is followed by the same update
# over a plain ssh to every host at once, without Ansible: the floor of this bed, whose
# hosts share the machine's cores.
#   fleet_bench.sh BUILD [RUNS]       as root (RUNS: 3)
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
RUNS="${2:-3}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ "${FLEET_BENCH_HOSTS:-}" = "" ]; then
  out="$(mktemp)"
  for hosts in 1 50; do FLEET_BENCH_HOSTS=$hosts "$0" "$BUILD" "$RUNS" | tee -a "$out"; done
  python3 - "$out" <<'PY'
import statistics, sys
rows = {}
floor = {}
for line in open(sys.argv[1]):
    f = line.split()
    if f and f[0] == "floor":
        floor.setdefault(int(f[1]), []).append(float(f[2]))
    if f and f[0] == "run":
        number = lambda t: float("nan") if t == "-" else float(t)
        rows.setdefault(int(f[1]), []).append(tuple(number(t) for t in f[2:6]))
med = {h: tuple(statistics.median(r[i] for r in v) for i in range(4)) for h, v in rows.items()}
print("| hosts | wall (s) | control node CPU (s) | peak RSS (MiB) | test hosts' CPU (s) | plain ssh, no Ansible (s) |")
print("|---|---|---|---|---|---|")
fl = {h: statistics.median(v) for h, v in floor.items()}
for h in sorted(med):
    w, c, m, t = med[h]
    print("| %d | %.2f | %.2f | %.0f | %.2f | %.2f |" % (h, w, c, m / 1024, t, fl[h]))
ratio = med[50][0] / med[1][0]
print("ratio of wall times, 50 hosts to 1: %.2f (aim: at most 1.5)" % ratio)
print("the bed's own ratio (plain ssh, no Ansible): %.2f" % (fl[50] / fl[1]))
sys.exit(3 if ratio > 1.5 else 0)
PY
  rc=$?
  rm -f "$out"
  exit $rc
fi

HOSTS="$FLEET_BENCH_HOSTS"
ROOT="$(cd "$HERE/.." && pwd)"
CLI="$BUILD/src/ui/cli/qtc3300-fwupdate-cli"
CANARY=""
host_kind() { echo "uniq=S-$1|false|"; }
# shellcheck source=tests/fleet/testbed.sh
source "$ROOT/tests/fleet/testbed.sh"
# CPU accounting groups of the bench's own: the hosts' sshd (and all they start), and the
# control node's playbook (and all it starts, the SSH masters that leave it among them).
ACCT=/sys/fs/cgroup/cpuacct
CG_HOSTS="$ACCT/qtc-fleet-bench-$$-hosts"
CG_CTL="$ACCT/qtc-fleet-bench-$$-control"
if [ -w "$ACCT" ] && mkdir "$CG_HOSTS" "$CG_CTL" 2>/dev/null; then
  for pid in "${PIDS[@]}"; do echo "$pid" >"$CG_HOSTS/cgroup.procs" 2>/dev/null || true; done
  # the groups go once the testbed's processes have gone
  trap 'cleanup; rmdir "$CG_HOSTS" "$CG_CTL" 2>/dev/null' EXIT
else
  CG_HOSTS="" CG_CTL=""
fi
usage() { [ -n "$1" ] && cat "$1/cpuacct.usage" || echo 0; }
seconds() { [ -n "$1" ] && echo "scale=2; $2 / 1000000000" | bc || echo "-"; }
for run in $(seq "$RUNS"); do
  rm -f "$WORK"/h*/state.json
  hosts0=$(usage "$CG_HOSTS") ctl0=$(usage "$CG_CTL")
  t0=$(date +%s.%N)
  sh -c '[ -z "$1" ] || echo $$ >"$1/cgroup.procs"; shift; exec "$@"' sh "$CG_CTL" \
    /usr/bin/time -f "%U %S %M" -o "$WORK/time" ip netns exec "$CTL" timeout 600 \
    ansible-playbook -i "$INV" "$ROOT/ansible/rollout.yml" -e rollout_batch=50 \
    -e "records_dir=$WORK/fleet-records" >"$WORK/run.log" 2>&1 || { cat "$WORK/run.log"; exit 1; }
  t1=$(date +%s.%N)
  [ "$(grep -c 'changed=1' "$WORK/run.log")" = "$HOSTS" ] || { cat "$WORK/run.log"; exit 1; }
  read -r user sys rss <"$WORK/time"
  control="$(echo "$user + $sys" | bc)"
  [ -z "$CG_CTL" ] || control="$(seconds "$CG_CTL" "$(($(usage "$CG_CTL") - ctl0))")"
  echo "run $HOSTS $(echo "$t1 - $t0" | bc) $control $rss" \
    "$(seconds "$CG_HOSTS" "$(($(usage "$CG_HOSTS") - hosts0))")"
  # The floor of this bed: the same update over a plain ssh to every host at once, without
  # Ansible (a new connection each, as the playbook's first task makes).
  t0=$(date +%s.%N)
  pids=()
  for n in $(seq "$HOSTS"); do
    ip netns exec "$CTL" timeout 600 ssh -i "$WORK/client_key" -o BatchMode=yes \
      -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "root@$PREFIX.$((n + 10))" \
      "$CLI --emulate uniq=S-$n --time-scale 10 --record-folder $WORK/h$n/floor --yes --json" \
      >"$WORK/h$n/floor.log" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || { cat "$WORK"/h*/floor.log; exit 1; }
  t1=$(date +%s.%N)
  echo "floor $HOSTS $(echo "$t1 - $t0" | bc)"
done
