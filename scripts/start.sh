#!/usr/bin/env bash
# start.sh DIR - start the appliance's daemons on the installation directory DIR.
# usr/local/etc/daemons.list holds one command line a daemon, in start order;
# the first word names a program in usr/local/bin.  A daemon that already
# runs on DIR is reported and left alone, so a second run starts only what
# is missing.  When a daemon fails to start, the ones this run started are
# stopped again and the script exits 1.
set -euo pipefail
here=$(dirname "$0")
root=$(cd "${1:?usage: start.sh DIR}" && pwd)
TARVENS=$root
. "$here/env.sh"
. "$here/daemons.sh"

started=()
already=()

# undo - stop the daemons this run started, the last one first.
undo() {
  local i prog pid pids=() left
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    prog=${started[i]}
    for pid in $(pids_of "$prog"); do
      kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
    done
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  left=$(wait_gone 10 "${pids[@]}")
  if [ -n "$left" ]; then
    echo "start.sh: still running after SIGTERM: pid $left; scripts/stop.sh $root stops them" >&2
  else
    echo "start.sh: stopped ${started[*]}, started by this run" >&2
  fi
}

while read -r prog args; do
  case "$prog" in ''|'#'*) continue ;; esac
  [ -x "$root/usr/local/bin/$prog" ] || { echo "start.sh: $prog is not built" >&2; continue; }
  running=$(pids_of "$prog" | tr '\n' ' ')
  if [ -n "$running" ]; then
    echo "start.sh: $prog already runs (pid ${running% }); not started again"
    already+=("$prog")
    continue
  fi
  # shellcheck disable=SC2086
  if ! "$root/usr/local/bin/$prog" $args </dev/null; then
    echo "start.sh: $prog failed to start" >&2
    undo
    exit 1
  fi
  echo "start.sh: started $prog"
  started+=("$prog")
done < "$root/usr/local/etc/daemons.list"

if [ ${#started[@]} -gt 0 ]; then
  echo "start.sh: ${#started[@]} daemon(s) started below $root; scripts/stop.sh $root stops them"
elif [ ${#already[@]} -gt 0 ]; then
  echo "start.sh: every built daemon already runs below $root; scripts/stop.sh $root stops them"
else
  echo "start.sh: no daemon is built yet; nothing runs."
fi
