#!/usr/bin/env bash
# deps.sh - install the Debian packages that the build, the sample
# installation and the test suite need.  Runs apt-get as root (or via sudo).
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  # build
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libxerces-c-dev libicu-dev libsnmp-dev libssl-dev zlib1g-dev libmd-dev libclamav-dev
  openjdk-17-jdk-headless
  # test peers and tools
  python3 python3-pytest python3-aiosmtpd python3-pyftpdlib python3-html5lib
  clamav curl wget socat netcat-openbsd lftp swaks msmtp openssl
  dnsmasq iproute2 iptables nftables libxml2-utils faketime gzip
  snmp snmptrapd tinyproxy nginx-light vsftpd rsyslog hyperfine chromium
  tnef ytnef-tools
  libpython3.11-testsuite libgmime-3.0-dev
  mpack sharutils
  postfix
)
$SUDO apt-get update -qq
# postfix only for its smtp-sink (benchmarks): no mail system is configured.
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
$SUDO apt-get install -y -qq --no-install-recommends "${PKGS[@]}" >/dev/null
# Peers are started by the tests themselves; keep the packaged services idle.
for svc in nginx dnsmasq tinyproxy vsftpd snmptrapd rsyslog clamav-freshclam postfix; do
  $SUDO service "$svc" stop >/dev/null 2>&1 || true
done
echo "deps.sh: packages installed"
