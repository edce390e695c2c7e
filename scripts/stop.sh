#!/usr/bin/env bash
# stop.sh DIR - stop the daemons started on the installation directory DIR.
# The process each pid file of DIR/var/run names (when it runs a program of
# DIR/usr/local/bin) and every other process running such a program get
# SIGTERM; then the script waits, at most STOP_WAIT seconds (10), until they
# have ended.  Exits 1, naming them, when some are still running.
set -uo pipefail
here=$(dirname "$0")
root=$(cd "${1:?usage: stop.sh DIR}" && pwd) || exit 1
. "$here/daemons.sh"
wait_limit=${STOP_WAIT:-10}
case "$wait_limit" in ''|*[!0-9]*) echo "stop.sh: STOP_WAIT must be a whole number of seconds" >&2; exit 1 ;; esac

declare -A signalled=()

# stop_one PID - SIGTERM to PID, once, with a line saying so.
stop_one() {
  local name=""
  [ -z "${signalled[$1]:-}" ] || return 0
  read -r name < "/proc/$1/comm" 2>/dev/null || true
  if kill -TERM "$1" 2>/dev/null; then
    signalled[$1]=1
    echo "stop.sh: stopped ${name:-process} ($1)"
  fi
}

for file in "$root"/var/run/*.pid; do
  [ -f "$file" ] || continue
  pid=$(pid_from_file "$file")
  [ -n "$pid" ] && runs_ours "$pid" && stop_one "$pid"
done
# Periodic loops are shell scripts, so their program is the shell: each
# keeps its pid in var/run/<name>-loop.pid.
for pidfile in "$root"/var/run/*-loop.pid; do
  [ -f "$pidfile" ] || continue
  pid=$(pid_from_file "$pidfile")
  name=$(basename "$pidfile" .pid)
  if [ -n "$pid" ] && runs_loop "$pid" "$name"; then
    stop_one "$pid"
  fi
done
# Daemons without a pid file, and what the others left behind.
while read -r pid _; do
  stop_one "$pid"
done < <(all_ours)

[ ${#signalled[@]} -gt 0 ] || exit 0
left=$(wait_gone "$wait_limit" "${!signalled[@]}")
if [ -n "$left" ]; then
  echo "stop.sh: still running after $wait_limit s: pid $left (kill -KILL ends them)" >&2
  exit 1
fi
exit 0
