# daemons.sh - finding the daemons of one installation directory; sourced
# by start.sh and stop.sh with $root set to the installation directory.
# A daemon is known by its pid file where it writes one, and otherwise by
# the program its process runs (a file of $root/usr/local/bin).  Every look
# is bounded: one readlink per pid file, one find over /proc for the rest.

# pidfile_of PROG - the pid file PROG writes below $root, or nothing.
pidfile_of() {
  case "$1" in
    tallyd) echo "$root/var/run/tally.pid" ;;
    eventdispatchd) echo "$root/var/run/eventdispatchd.pid" ;;
    *-loop) echo "$root/var/run/$1.pid" ;;
  esac
}

# runs_loop PID NAME - whether PID is the periodic loop NAME: a shell
# script, so its program is the shell and only its command line names it.
runs_loop() {
  grep -qa -- "$2" "/proc/$1/cmdline" 2>/dev/null
}

# runs_ours PID [PROG] - whether PID runs a program of $root/usr/local/bin
# (PROG itself when given).  A program replaced while it runs still counts.
runs_ours() {
  local target
  target=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  target=${target% (deleted)}
  case "$target" in
    "$root/usr/local/bin/${2:-}"*) [ -z "${2:-}" ] || [ "$target" = "$root/usr/local/bin/$2" ] ;;
    *) return 1 ;;
  esac
}

# pid_from_file FILE - the process id the file holds, or nothing.
pid_from_file() {
  local pid
  [ -f "$1" ] || return 0
  read -r pid < "$1" 2>/dev/null || true
  case "$pid" in ''|*[!0-9]*) return 0 ;; esac
  echo "$pid"
}

# all_ours - "PID PROGRAM" of every process running a program of
# $root/usr/local/bin, from one find over /proc.
all_ours() {
  local dir target
  # Processes that end meanwhile, or of other users, make find fail: fine.
  { find /proc/[0-9]*/exe -maxdepth 0 -lname "$root/usr/local/bin/*" -printf '%h %l\n' 2>/dev/null || true; } |
    while read -r dir target; do
      target=${target% (deleted)}
      echo "${dir#/proc/} ${target##*/}"
    done
}

# pids_of PROG - the process ids of PROG running from $root: the one its
# pid file names, or else every process that runs it.
pids_of() {
  local file pid
  file=$(pidfile_of "$1")
  if [ -n "$file" ]; then
    pid=$(pid_from_file "$file")
    if [ -n "$pid" ] && { runs_ours "$pid" "$1" || { [[ $1 == *-loop ]] && runs_loop "$pid" "$1"; }; }; then
      echo "$pid"
      return 0
    fi
  fi
  all_ours | while read -r pid prog; do
    [ "$prog" = "$1" ] && echo "$pid"
  done
  return 0
}

# alive PID - whether PID is a process that has not ended (a zombie has).
alive() {
  local stat
  read -r stat < "/proc/$1/stat" 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# wait_gone SECONDS PID... - wait until every PID has ended, at most
# SECONDS; print the ones still running.
wait_gone() {
  local limit=$(( $1 * 10 )) pid left
  shift
  while :; do
    left=""
    for pid in "$@"; do
      alive "$pid" && left="$left $pid"
    done
    if [ -z "$left" ] || [ "$limit" -le 0 ]; then
      echo "${left# }"
      return 0
    fi
    limit=$((limit - 1))
    sleep 0.1
  done
}
