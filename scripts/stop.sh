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
# Periodic loops are shell scripts, so their program is the shell: each
# keeps its pid in var/run/<name>-loop.pid.
for pidfile in "$root"/var/run/*-loop.pid; do
  [ -f "$pidfile" ] || continue
  pid=$(cat "$pidfile" 2>/dev/null)
  name=$(basename "$pidfile" .pid)
  if [ -n "$pid" ] && grep -qa -- "$name" "/proc/$pid/cmdline" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null && echo "stop.sh: stopped $name ($pid)"
  fi
done
exit 0
