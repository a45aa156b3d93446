# The test hosts of the rollout test and the fleet benchmark, sourced by both. The caller
# sets BUILD, HOSTS, ROOT and CLI and defines host_kind N, which prints the host's
# "scenario|all|busy": its emulated controllers' scenario text, whether the play updates
# them with all: true, and "busy" for a host where another copy of the program runs.
# Each host is a network namespace with its own sshd (key-only) on a bridge that lives in
# the control node's namespace, also made here, and a mount namespace of its own for the
# program's single-instance lock; traffic goes only to these namespaces' addresses.
# Everything made is removed on every way out. Then play LOG [ansible-playbook options]
# runs the rollout from the control node's namespace. CANARY names the canary host (h1;
# empty for none).
TAG="qf$$"                       # names unique to this run, so that two runs coexist
CTL="$TAG-ctl"
WORK="$(mktemp -d /tmp/qtc-fleet.XXXXXX)"
NET="10.231.$(($$ % 250)).0"
PREFIX="${NET%.0}"
declare -a PIDS=()

cleanup() {
  set +e
  for f in "$WORK"/h*/holder.pid; do [ -e "$f" ] && PIDS+=("$(cat "$f")"); done
  # Ansible's SSH masters outlive the playbook: each is told to end through its socket.
  for socket in "$WORK"/cp/*; do
    [ -S "$socket" ] && ip netns exec "$CTL" timeout 10 ssh -o ControlPath="$socket" -O exit qtc-host 2>/dev/null
  done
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
  [ -z "${CANARY-h1}" ] || echo "        ${CANARY-h1}:"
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
  ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_HOME="$WORK/ansible-home" \
  ANSIBLE_PIPELINING=1 ANSIBLE_RUN_VARS_PLUGINS=start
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
