#!/usr/bin/env bash
# The Debian packages each make target needs, and their installation when missing:
#
#   scripts/install_packages.sh [--check] run|test|package|bench|ci
#
# Each package is known present by a file or a command it brings, so when everything is there no
# package tool runs. As root, the missing packages are installed with apt-get. Otherwise the one
# `sudo apt-get install` line that installs them is printed and the exit status is 1. --check
# only names what is missing (exit status 1 when anything is).
set -euo pipefail

# `make run`: the compiler, CMake and Ninja, the service manager's notify protocol, the
# Prometheus client's core (its registry and text format) and io_uring's library (a loop's
# answers leave in one call).
RUN=(g++ cmake ninja-build libsystemd-dev prometheus-cpp-dev liburing-dev)
# `make test`, beyond RUN: GoogleTest; the metrics test's parser of the page; HAProxy for the
# scale-out recipe; for the network boot test an emulator, its iPXE ROM, a static busybox for the
# guest's initramfs and a kernel image to boot; a browser for the page test.
TEST=(libgtest-dev python3 python3-prometheus-client haproxy qemu-system-x86 ipxe-qemu
  busybox-static linux-image-amd64 chromium)
# `make package`, beyond RUN: dpkg-dev and file let CPack compute the package's dependencies;
# systemd brings systemd-analyze, which checks the unit.
PACKAGE=(dpkg-dev file systemd)
# `make bench`, beyond RUN: the micro benchmarks' library, Python for the comparison's driver,
# its load tools (wrk, and h2load from nghttp2-client) and the three peer servers.
BENCH=(libbenchmark-dev python3 wrk nghttp2-client nginx-light h2o lighttpd)
# `.ci/run` needs all of TEST and PACKAGE, the micro benchmarks' library, and beyond those: make
# itself, clang with its runtime for the fuzzers, and lintian, which checks the package.
CI=(make clang libclang-rt-dev lintian)

# The packages of a target, one a line.
packagesFor() {
  case "$1" in
    run) printf '%s\n' "${RUN[@]}" ;;
    test) printf '%s\n' "${RUN[@]}" "${TEST[@]}" ;;
    package) printf '%s\n' "${RUN[@]}" "${PACKAGE[@]}" ;;
    bench)
      # perf counts the system calls and context switches of the cost table.
      printf '%s\n' "${RUN[@]}" "${BENCH[@]}" linux-perf
      ;;
    ci) printf '%s\n' "${RUN[@]}" "${TEST[@]}" "${PACKAGE[@]}" libbenchmark-dev "${CI[@]}" ;;
    *) return 1 ;;
  esac
}

# A command on the PATH or in the system directories, which a user's PATH may leave out.
hasCommand() { PATH="$PATH:/usr/sbin:/sbin" command -v "$1" >/dev/null; }

# Whether one of the paths a glob names exists.
anyFile() { [ -e "$1" ]; }

# dpkg's own record, for a package whose files another package brings too.
installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }

# Whether a package is installed, told by something it brings that the build or a test uses.
present() {
  case "$1" in
    g++) hasCommand g++ ;;
    cmake) hasCommand cmake ;;
    ninja-build) hasCommand ninja ;;
    make) hasCommand make ;;
    clang) hasCommand clang++ ;;
    libsystemd-dev) [ -f /usr/include/systemd/sd-daemon.h ] ;;
    prometheus-cpp-dev) [ -f /usr/include/prometheus/text_serializer.h ] ;;
    libgtest-dev) [ -f /usr/include/gtest/gtest.h ] ;;
    libbenchmark-dev) [ -f /usr/include/benchmark/benchmark.h ] ;;
    libclang-rt-dev) anyFile /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a ;;
    python3) [ -x /usr/bin/python3 ] ;;
    python3-prometheus-client) [ -f /usr/lib/python3/dist-packages/prometheus_client/parser.py ] ;;
    haproxy) hasCommand haproxy ;;
    qemu-system-x86) hasCommand qemu-system-x86_64 ;;
    ipxe-qemu) [ -f /usr/lib/ipxe/qemu/pxe-e1000.rom ] ;;
    # Plain busybox has the same path but is linked dynamically, which the guest cannot use.
    busybox-static) installed busybox-static ;;
    # Any kernel image will do for the guest.
    linux-image-amd64) anyFile /boot/vmlinuz-* ;;
    chromium) hasCommand chromium ;;
    dpkg-dev) hasCommand dpkg-shlibdeps ;;
    file) hasCommand file ;;
    systemd) hasCommand systemd-analyze ;;
    wrk) hasCommand wrk ;;
    nghttp2-client) hasCommand h2load ;;
    nginx-light) hasCommand nginx ;;
    h2o) hasCommand h2o ;;
    lighttpd) hasCommand lighttpd ;;
    linux-perf) hasCommand perf ;;
    lintian) hasCommand lintian ;;
    liburing-dev) [ -f /usr/include/liburing.h ] ;;
    *)
      echo "$0: no presence test for package $1" >&2
      exit 2
      ;;
  esac
}

# The missing packages of a target, on one line.
missingFor() {
  local package
  for package in $(packagesFor "$1" | sort -u); do
    present "$package" || printf '%s ' "$package"
  done
}

# apt-get update once, then the missing packages. Another apt-get may hold the lock for a while.
installMissing() {
  local lock=(-o DPkg::Lock::Timeout=600)
  export DEBIAN_FRONTEND=noninteractive
  apt-get "${lock[@]}" update
  # INITRD=No: the guest's kernel image needs no initramfs of this host.
  INITRD=No apt-get "${lock[@]}" install -y --no-install-recommends "$@"
  local package
  for package in "$@"; do
    # A presence test that misses its package would install it again on every run.
    present "$package" || { echo "$0: $package installed but still not found" >&2 && exit 1; }
  done
}

main() {
  local check=0
  if [ "${1:-}" = --check ]; then
    check=1
    shift
  fi
  local target=${1:-}
  if [ $# -ne 1 ] || ! packagesFor "$target" >/dev/null; then
    echo "usage: $0 [--check] run|test|package|bench|ci" >&2
    exit 2
  fi
  local line missing
  line=$(missingFor "$target")
  read -ra missing <<<"$line"
  [ ${#missing[@]} -eq 0 ] && exit 0
  if [ $check = 1 ]; then
    echo "missing for $target: ${missing[*]}"
    exit 1
  fi
  if [ "$(id -u)" = 0 ]; then
    echo "== installing what $target needs: ${missing[*]}" >&2
    installMissing "${missing[@]}"
    exit 0
  fi
  echo "$target needs Debian packages that are missing; install them, then run it again:" >&2
  echo "sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
}

main "$@"
