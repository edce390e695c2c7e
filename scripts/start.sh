#!/usr/bin/env bash
# start.sh DIR - start the appliance's daemons on the installation directory DIR.
set -euo pipefail
root=${1:?usage: start.sh DIR}
export TARVENS=$root
started=0
# Each daemon that exists in the installation is started in dependency order.
for prog in $(cat "$root/usr/local/etc/daemons.list" 2>/dev/null); do
  [ -x "$root/usr/local/bin/$prog" ] || continue
  "$root/usr/local/bin/$prog" || { echo "start.sh: $prog failed to start" >&2; exit 1; }
  started=$((started + 1))
done
if [ "$started" -eq 0 ]; then
  echo "start.sh: no daemon is built yet; nothing runs."
else
  echo "start.sh: $started daemon(s) started below $root"
fi
