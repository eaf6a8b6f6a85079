#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up, so that TUN mode
# started by a test captures nothing of the machine's traffic. Without root the command runs as
# it is, and the test skips.
set -euo pipefail
if [[ $(id -u) != 0 ]] || ! command -v unshare >/dev/null; then
  exec "$@"
fi
exec unshare --net -- bash -c 'ip link set lo up && ORVANE_OWN_NETNS=1 exec "$@"' bash "$@"
