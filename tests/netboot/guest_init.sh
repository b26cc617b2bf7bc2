#!/bin/busybox sh
# /init of the test machine's initramfs. Reports on the serial line what the machine was booted
# with and what it fetched from the URLs on its command line, reports its install as done to the
# service (install-once), as a kickstart's %post does, then reboots. Contents go out
# base64-encoded between markers, so the serial line's own newline handling cannot alter them.
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
/bin/busybox --install -s /bin
export PATH=/bin
exec >/dev/ttyS0 2>&1

# Each step's trouble is reported with the kernel's last words, then the machine stops.
fail() {
  echo "NETBOOT-FAILED $*"
  dmesg | tail -n 25
  poweroff -f
}

echo
echo "NETBOOT-START $(cat /etc/netboot-token)"
echo "NETBOOT-CMDLINE $(cat /proc/cmdline)"

# Network driver modules, in dependency order, when the kernel lacks the driver.
if [ -f /lib/modules/order ]; then
  while read -r module; do
    insmod "/lib/modules/$module" || fail "insmod $module"
  done </lib/modules/order
fi

ifconfig lo 127.0.0.1 up
ifconfig eth0 up || fail "no eth0"
udhcpc -i eth0 -n -q -t 5 -T 2 -s /etc/udhcpc.script || fail "no DHCP lease"

# The value of one key=value word on the command line, quotes removed.
arg() {
  for word in $(cat /proc/cmdline); do
    case "$word" in
      "$1"=*) value="${word#*=}"; value="${value#\"}"; echo "${value%\"}"; return ;;
    esac
  done
}

# Fetches a URL and prints its body between markers named by the first argument.
show() {
  [ -n "$2" ] || fail "$1: no URL on the command line"
  rm -f /tmp/body
  # wget's own -T option crashes this busybox build; timeout bounds it instead.
  timeout 30 wget -q -O /tmp/body "$2" || fail "$1: cannot fetch $2"
  echo "NETBOOT-$1-BEGIN"
  base64 /tmp/body
  echo "NETBOOT-$1-END"
}

show KICKSTART "$(arg inst.ks)"
repo="$(arg inst.repo)"
case "$repo" in
  */) show TREEINFO "${repo}.treeinfo" ;;
  ?*) show TREEINFO "${repo}/.treeinfo" ;;
  *) fail "TREEINFO: no URL on the command line" ;;
esac

# The report goes where the kickstart came from: POST /v1/installed/<MAC>.
ks="$(arg inst.ks)"
mac="$(cat /sys/class/net/eth0/address)"
rm -f /tmp/body
timeout 30 wget -q -O /tmp/body --post-data=done "${ks%%/kickstarts/*}/v1/installed/$mac" ||
  fail "REPORT: cannot post to ${ks%%/kickstarts/*}/v1/installed/$mac"
echo "NETBOOT-REPORT-BEGIN"
base64 /tmp/body
echo "NETBOOT-REPORT-END"
echo "NETBOOT-DONE"
# QEMU runs with -no-reboot: the reboot ends it, and the test boots the machine again.
reboot -f
