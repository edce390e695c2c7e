# env.sh - the environment of the appliance's programs on one installation
# directory.  Source it with TARVENS set:  . scripts/env.sh
: "${TARVENS:?TARVENS must name the installation directory}"
export TARVENS
export UISTATIC="$TARVENS/usr/local/ui"
export XMLCONFDIR="$TARVENS/usr/local/etc/xml"
export BWLIBDIR="$TARVENS/usr/local/lib/channels"
export EPLUGIN_DIR="$TARVENS/usr/local/lib/eplugins"
export DATDIR="$TARVENS/usr/local/etc/dat"
export LOGDIR="$TARVENS/var/log/xmllog"
