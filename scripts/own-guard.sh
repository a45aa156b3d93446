#!/usr/bin/env bash
# own-guard.sh COMMAND [ARG...]: runs COMMAND where the programs' single-instance guard is
# its own: in a network namespace (the guard's socket) and with a /run/lock (the guard's
# lock, a tmpfs) of its own, so that a copy running elsewhere on the machine neither stops
# it nor is stopped by it. Needs root.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
exec unshare -n -m -- sh -c 'mount -t tmpfs -o mode=1777,size=1m lock /run/lock && exec "$@"' sh "$@"
