#!/usr/bin/env bash
# deps.sh [--run] - install the Debian packages of scripts/packages-run.txt
# (building and running) and of scripts/packages-test.txt (the test tool
# chain); with --run only the first list.  Runs apt-get as root (or via sudo).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here/packages-run.txt" "$here/packages-test.txt")
case "${1:-}" in
  "") ;;
  --run) lists=("$here/packages-run.txt") ;;
  *) echo "usage: deps.sh [--run]" >&2; exit 2 ;;
esac
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2207
PKGS=($(sed 's/#.*//' "${lists[@]}"))
$SUDO apt-get update -qq
if [ ${#lists[@]} -gt 1 ]; then
  # postfix only for its smtp-sink (benchmarks): no mail system is configured.
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
fi
$SUDO apt-get install -y -qq --no-install-recommends "${PKGS[@]}" >/dev/null
if [ ${#lists[@]} -gt 1 ]; then
  # Peers are started by the tests themselves; keep the packaged services idle.
  for svc in nginx dnsmasq tinyproxy vsftpd snmptrapd rsyslog clamav-freshclam clamav-daemon postfix squid c-icap; do
    $SUDO service "$svc" stop >/dev/null 2>&1 || true
  done
fi
echo "deps.sh: packages installed"
