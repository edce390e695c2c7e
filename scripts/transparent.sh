#!/usr/bin/env bash
# transparent.sh [--off] DIR IFACE [PORT] - set up (or, with --off, remove)
# transparent HTTP proxying for the clients on the network interface IFACE of
# this machine, for the proxy of the installation directory DIR listening on
# its "transparent-port" PORT (8081 unless given).
#
# Set-up, for IFACE:
#   - nftables table "ip tarvens_tp_IFACE": connections that arrive on IFACE
#     for TCP port 80 of another machine are redirected to PORT;
# and, shared by every interface set up (made with the first, removed with
# the last):
#   - nftables table "ip tarvens_tp": packets for a socket with
#     IP_TRANSPARENT (the proxy's connections that leave with the client's
#     address) get the mark TRANSPARENT_MARK (1);
#   - policy routing: "ip rule fwmark MARK lookup TRANSPARENT_TABLE" (100),
#     whose only route "local 0.0.0.0/0 dev lo" delivers those packets to the
#     proxy instead of forwarding them to the client;
#   - the NAT device files below DIR: dev/bwnat, proc/bwnat/enabled and
#     proc/bwnat/interfaces, which holds the IPv4 addresses of the first two
#     interfaces set up (the first one twice while it is alone).
# --off removes IFACE's table and, when no other interface is left, the
# shared parts and the files proc/bwnat/enabled and proc/bwnat/interfaces.
# Running it twice changes nothing more; forwarding (net.ipv4.ip_forward)
# is left to the administrator.  The proxy reads the device files when it
# starts: restart it afterwards.  Needs root, nft and ip.
set -euo pipefail

usage() {
  echo "usage: transparent.sh [--off] DIR IFACE [PORT]" >&2
  exit 2
}

off=0
args=()
for a in "$@"; do
  case "$a" in
    --off) off=1 ;;
    -*) usage ;;
    *) args+=("$a") ;;
  esac
done
[ ${#args[@]} -ge 2 ] && [ ${#args[@]} -le 3 ] || usage
dir=${args[0]}
iface=${args[1]}
port=${args[2]:-8081}
mark=${TRANSPARENT_MARK:-1}
table=${TRANSPARENT_TABLE:-100}
prefix=tarvens_tp

die() {
  echo "transparent.sh: $*" >&2
  exit 1
}

# The interface name becomes part of an nftables table name and of the
# commands below: only the characters a table name may hold are taken.
[[ "$iface" =~ ^[A-Za-z0-9_.-]{1,15}$ ]] || die "interface name '$iface' is not one this script takes"
[[ "$port" =~ ^[0-9]{1,5}$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] ||
  die "port '$port' is not a number from 1 to 65535"
[[ "$mark" =~ ^[0-9]{1,10}$ ]] && [ "$mark" -ge 1 ] && [ "$mark" -le 4294967295 ] ||
  die "TRANSPARENT_MARK '$mark' is not a number from 1 to 4294967295"
[[ "$table" =~ ^[0-9]{1,10}$ ]] && [ "$table" -ge 1 ] && [ "$table" -le 252 ] ||
  die "TRANSPARENT_TABLE '$table' is not a routing table number from 1 to 252"
[ -d "$dir" ] || die "installation directory '$dir' does not exist"
dir=$(cd "$dir" && pwd)
command -v nft >/dev/null || die "nft not found (Debian package nftables)"
command -v ip >/dev/null || die "ip not found (Debian package iproute2)"
[ "$(id -u)" -eq 0 ] || die "must run as root"

# our_tables - the per-interface tables of this script, in the order made.
our_tables() {
  nft list tables ip | sed -n "s/^table ip \(${prefix}_[A-Za-z0-9_.-]*\)\$/\1/p"
}

# has_table NAME - whether the ip table NAME exists.
has_table() {
  # The listing is read whole first: with pipefail, grep -q leaving early
  # could end nft with SIGPIPE and make a present table look absent.
  local tables
  tables=$(nft list tables ip)
  grep -qx "table ip $1" <<<"$tables"
}

# first_address IFACE - the interface's primary IPv4 address (the one a
# redirect leads to), empty when it has none.
first_address() {
  ip -4 -o addr show dev "$1" scope global 2>/dev/null |
    sed -n 's/.* inet \([0-9.]*\)\/.*/\1/p' | sed -n 1p
}

# hex_address A.B.C.D - the address as the device file holds it.
hex_address() {
  local a b c d
  IFS=. read -r a b c d <<<"$1"
  printf '%02x%02x%02x%02x' "$a" "$b" "$c" "$d"
}

# rule_present - whether the policy-routing rule exists.
rule_present() {
  [ -n "$(ip -4 rule list fwmark "$mark" lookup "$table")" ]
}

# write_device_files - the device files from the interfaces set up now;
# without any, transparent look-ups are switched off.
write_device_files() {
  local names=() n addrs=() a
  mapfile -t names < <(our_tables)
  for n in "${names[@]}"; do
    a=$(first_address "${n#"${prefix}_"}")
    [ -n "$a" ] && addrs+=("$a")
  done
  mkdir -p "$dir/dev" "$dir/proc/bwnat"
  if [ ${#addrs[@]} -eq 0 ]; then
    rm -f "$dir/proc/bwnat/enabled" "$dir/proc/bwnat/interfaces"
    return
  fi
  [ ${#addrs[@]} -ge 2 ] || addrs+=("${addrs[0]}")
  : >"$dir/dev/bwnat"
  local tmp
  tmp=$(mktemp "$dir/proc/bwnat/.interfaces.XXXXXX")
  printf '%s %s\n' "$(hex_address "${addrs[0]}")" "$(hex_address "${addrs[1]}")" >"$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$dir/proc/bwnat/interfaces"
  : >"$dir/proc/bwnat/enabled"
}

mine="${prefix}_${iface}"

if [ "$off" -eq 1 ]; then
  if has_table "$mine"; then
    nft delete table ip "$mine"
    echo "transparent.sh: redirect on $iface removed"
  else
    echo "transparent.sh: $iface was not set up"
  fi
  if [ -z "$(our_tables)" ]; then
    has_table "$prefix" && nft delete table ip "$prefix"
    while rule_present; do ip -4 rule del fwmark "$mark" lookup "$table"; done
    ip -4 route del local 0.0.0.0/0 dev lo table "$table" 2>/dev/null || true
    echo "transparent.sh: policy routing (mark $mark, table $table) removed"
  fi
  write_device_files
  echo "transparent.sh: restart the proxy so that it reads $dir/proc/bwnat"
  exit 0
fi

ip link show dev "$iface" >/dev/null 2>&1 || die "no network interface '$iface'"
address=$(first_address "$iface")
[ -n "$address" ] || die "interface '$iface' has no IPv4 address"
if ! has_table "$mine" && [ "$(our_tables | wc -l)" -ge 2 ]; then
  die "two interfaces are set up already ($(our_tables | tr '\n' ' ')); the NAT device knows two"
fi

# The per-interface redirect; a second run replaces its rule (a changed port
# takes effect) and keeps the table's place in the order of interfaces.
has_table "$mine" && nft flush table ip "$mine"
nft -f - <<EOF
table ip $mine {
  chain to_proxy {
    type nat hook prerouting priority dstnat; policy accept;
    iifname "$iface" fib daddr type != local tcp dport 80 redirect to :$port
  }
}
EOF

# The shared part: replies to the proxy's client-address connections are
# delivered locally, not forwarded to the client that never opened them.
has_table "$prefix" || nft -f - <<EOF
table ip $prefix {
  chain mark_replies {
    type filter hook prerouting priority mangle; policy accept;
    meta l4proto tcp socket transparent 1 meta mark set $mark accept
  }
}
EOF
rule_present || ip -4 rule add fwmark "$mark" lookup "$table"
ip -4 route replace local 0.0.0.0/0 dev lo table "$table"

write_device_files
echo "transparent.sh: $iface ($address) port 80 redirected to port $port; policy routing mark $mark, table $table"
echo "transparent.sh: device files in $dir: interfaces $(cat "$dir/proc/bwnat/interfaces")"
if [ "$(cat /proc/sys/net/ipv4/ip_forward 2>/dev/null || echo 0)" != 1 ]; then
  echo "transparent.sh: note: net.ipv4.ip_forward is off, so the clients' other traffic is not forwarded"
fi
conf="$dir/usr/local/etc/zazazed-table"
if [ -f "$conf" ] && ! grep -Eq "^[^#]*webrelay[^:]*:[[:space:]]*transparent-port([[:space:]]+[0-9]+)*[[:space:]]+$port([[:space:]]|\$)" "$conf"; then
  echo "transparent.sh: note: $conf has no 'webrelay: transparent-port $port' line"
fi
echo "transparent.sh: restart the proxy so that it reads $dir/proc/bwnat"
