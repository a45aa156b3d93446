#!/usr/bin/env bash
# The fleet rollout's tests: the Ansible modules' unit tests (no network), ansible-doc of
# both modules, and the rollout over HOSTS (20) test hosts made on this machine.
#   fleet-test.sh BUILD [HOSTS]      as root; installs what it needs (Debian 12)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BUILD="${1:?usage: fleet-test.sh BUILD [HOSTS]}"
need_packages ansible-core openssh-server openssh-client iproute2 util-linux
echo "==> [fleet] module unit tests"
# Debian's own Python, which ansible-core is installed for (not one first on PATH).
/usr/bin/python3 -m unittest discover -s "$ROOT/ansible/tests" -v 2>&1 | tail -n 3
echo "==> [fleet] ansible-doc"
for module in controller_info firmware keep_records; do
  ANSIBLE_COLLECTIONS_PATH="$ROOT/ansible/collections" ansible-doc "qtc3300.fwupdate.$module" >/dev/null
  echo "qtc3300.fwupdate.$module: documented"
done
echo "==> [fleet] rollout"
"$ROOT/tests/fleet/rollout-test.sh" "$BUILD" "${2:-20}"
