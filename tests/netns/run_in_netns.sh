#!/usr/bin/env bash
# Runs one command in a network namespace of its own: only a loopback interface, every port
# (80 and 443 included) free, and private copies of /etc/hosts and /etc/resolv.conf that the
# command may rewrite in place without touching the machine's own. Tests that must reach test
# names on the well-known ports run under this; each run gets a fresh namespace, so such tests
# can run side by side. Needs root, or unprivileged user namespaces.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: run_in_netns.sh COMMAND [ARG...]" >&2; exit 2; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)

exec unshare "${as_root[@]}" --net --mount --propagation private -- bash -c '
  set -euo pipefail
  ip link set lo up
  scratch=$(mktemp -d /tmp/drelm-netns.XXXXXX)
  trap "umount /etc/hosts /etc/resolv.conf 2>/dev/null || true; rm -rf \"$scratch\"" EXIT
  printf "127.0.0.1\tlocalhost\n::1\tlocalhost\n" >"$scratch/hosts"
  printf "nameserver 127.0.0.1\n" >"$scratch/resolv.conf"
  mount --bind "$scratch/hosts" /etc/hosts
  mount --bind "$scratch/resolv.conf" "$(readlink -f /etc/resolv.conf)"
  export DRELM_NETNS=1
  "$@"
' run_in_netns "$@"
