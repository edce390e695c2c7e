#!/usr/bin/env bash
# stop.sh DIR - stop the daemons started on the installation directory DIR:
# every process whose program lies in DIR/usr/local/bin gets SIGTERM.
set -uo pipefail
root=$(cd "${1:?usage: stop.sh DIR}" && pwd)
for exe in /proc/[0-9]*/exe; do
  target=$(readlink "$exe" 2>/dev/null) || continue
  case "$target" in
    "$root/usr/local/bin/"*)
      pid=${exe#/proc/}; pid=${pid%/exe}
      kill -TERM "$pid" 2>/dev/null && echo "stop.sh: stopped ${target##*/} ($pid)"
      ;;
  esac
done
exit 0
