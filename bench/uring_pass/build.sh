#!/usr/bin/env bash
# Builds the io_uring prototype beside the epoll pass it is compared with (bench only: neither
# the service's build nor `make test` touches it). Needs liburing-dev; without it, says so.
#
#   bench/uring_pass/build.sh [OUTPUT]   (default build-compare/uring_pass)
set -euo pipefail
cd "$(dirname "$0")"
out=${1:-../../build-compare/uring_pass}
if [ ! -e /usr/include/liburing.h ]; then
  echo "liburing-dev is missing: scripts/install_packages.sh bench installs it" >&2
  exit 1
fi
mkdir -p "$(dirname "$out")"
g++ -std=c++20 -O2 -Wall -Wextra -pthread ./*.cpp -luring -o "$out"
echo "built $out"
