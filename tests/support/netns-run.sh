#!/bin/sh
# Runs a command inside a network namespace of its own, with loopback up,
# and removes the namespace afterwards. KES_NETNS_RESOLV, when set, lists
# the resolver addresses (blank-separated) of the namespace's /etc/resolv.conf. The command learns the namespace's name
# from KES_NETNS. Exits 77 (skipped) where namespaces cannot be made.
set -u
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null 2>&1; then
  echo "skipped: making a network namespace needs root and ip(8)" >&2
  exit 77
fi
name="kes-$$"
if ! ip netns add "$name" 2>/dev/null; then
  echo "skipped: this system refuses new network namespaces" >&2
  exit 77
fi
trap 'ip netns pids "$name" 2>/dev/null | xargs -r kill -9 2>/dev/null; ip netns del "$name"; rm -rf "/etc/netns/$name"' EXIT INT TERM
ip -n "$name" link set lo up
if [ -n "${KES_NETNS_RESOLV:-}" ]; then
  mkdir -p "/etc/netns/$name"
  for a in $KES_NETNS_RESOLV; do echo "nameserver $a"; done > "/etc/netns/$name/resolv.conf"
fi
KES_NETNS="$name" ip netns exec "$name" "$@"
rc=$?
exit $rc
