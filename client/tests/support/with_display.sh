#!/usr/bin/env bash
# Runs a command on a virtual X display of its own and returns its status. Xvfb picks a free
# display number itself (-displayfd), so any number of these may start at once; xvfb-run -a
# picks one by looking, and two starting together can pick the same one.
#   with_display.sh [-s "server arguments"] command [arguments...]
set -euo pipefail
server_args="-screen 0 1280x800x24"
if [[ "${1:-}" == -s ]]; then
  server_args=$2
  shift 2
fi
command -v Xvfb >/dev/null || { echo "with_display: Xvfb is not installed (package xvfb)" >&2; exit 1; }
number_file=$(mktemp)
xvfb_pid=
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -f "$number_file"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
# -noreset: the server otherwise resets when its last client goes, and a program started at
# that moment (the next one of a test that starts several in turn) cannot connect.
# shellcheck disable=SC2086 # the server arguments are words
Xvfb -displayfd 3 -nolisten tcp -noreset $server_args 3>"$number_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 300); do
  [[ -s "$number_file" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "with_display: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
number=$(tr -dc 0-9 <"$number_file")
[[ -n "$number" ]] || { echo "with_display: Xvfb named no display" >&2; exit 1; }
status=0
DISPLAY=":$number" "$@" || status=$?
exit "$status"
