#!/bin/sh
# Applies a DHCP lease to the interface; the service sits on the lease's own subnet, so no route
# and no name server are needed.
case "$1" in
  bound | renew) ifconfig "$interface" "$ip" netmask "$subnet" ;;
esac
