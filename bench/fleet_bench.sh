#!/usr/bin/env bash
# The rollout's cost at fleet size: the playbook over 50 test hosts with forks 50 against
# the same over one host, each host updating one emulated controller at --time-scale 10
# over SSH (the rollout test's hosts, tests/fleet/testbed.sh), with no canary, so that both
# are one batch. Prints each run's wall time, the control node's CPU (user+system of
# ansible-playbook and its children) and peak memory (the largest process), the medians,
# and the ratio of the medians' wall times; exits 3 when it is above 1.5.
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
for line in open(sys.argv[1]):
    f = line.split()
    if f and f[0] == "run":
        rows.setdefault(int(f[1]), []).append((float(f[2]), float(f[3]), int(f[4])))
med = {h: tuple(statistics.median(r[i] for r in v) for i in range(3)) for h, v in rows.items()}
print("| hosts | wall (s) | control node CPU (s) | peak RSS (MiB) |")
print("|---|---|---|---|")
for h in sorted(med):
    w, c, m = med[h]
    print("| %d | %.2f | %.2f | %.0f |" % (h, w, c, m / 1024))
ratio = med[50][0] / med[1][0]
print("ratio of wall times, 50 hosts to 1: %.2f (aim: at most 1.5)" % ratio)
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
for run in $(seq "$RUNS"); do
  rm -f "$WORK"/h*/state.json
  t0=$(date +%s.%N)
  /usr/bin/time -f "%U %S %M" -o "$WORK/time" ip netns exec "$CTL" timeout 600 \
    ansible-playbook -i "$INV" "$ROOT/ansible/rollout.yml" -e rollout_batch=50 \
    -e "records_dir=$WORK/fleet-records" >"$WORK/run.log" 2>&1 || { cat "$WORK/run.log"; exit 1; }
  t1=$(date +%s.%N)
  [ "$(grep -c 'changed=1' "$WORK/run.log")" = "$HOSTS" ] || { cat "$WORK/run.log"; exit 1; }
  read -r user sys rss <"$WORK/time"
  echo "run $HOSTS $(echo "$t1 - $t0" | bc) $(echo "$user + $sys" | bc) $rss"
done
