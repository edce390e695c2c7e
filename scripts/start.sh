#!/usr/bin/env bash
# start.sh DIR - start the appliance's daemons on the installation directory DIR.
# usr/local/etc/daemons.list holds one command line a daemon, in start order;
# the first word names a program in usr/local/bin.
set -euo pipefail
root=$(cd "${1:?usage: start.sh DIR}" && pwd)
TARVENS=$root
. "$(dirname "$0")/env.sh"
started=0
while read -r prog args; do
  case "$prog" in ''|'#'*) continue ;; esac
  [ -x "$root/usr/local/bin/$prog" ] || { echo "start.sh: $prog is not built" >&2; continue; }
  # shellcheck disable=SC2086
  "$root/usr/local/bin/$prog" $args || { echo "start.sh: $prog failed to start" >&2; exit 1; }
  echo "start.sh: started $prog"
  started=$((started + 1))
done < "$root/usr/local/etc/daemons.list"
if [ "$started" -eq 0 ]; then
  echo "start.sh: no daemon is built yet; nothing runs."
else
  echo "start.sh: $started daemon(s) started below $root; scripts/stop.sh $root stops them"
fi
