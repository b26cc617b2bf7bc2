#!/usr/bin/env bash
# CI phase: a fresh machine. `make run` alone brings back the service's libraries and answers a
# boot query; the next phase's `make test` brings back GoogleTest.
set -euo pipefail
cd "$(dirname "$0")/../.."

echo "== a fresh machine: make run brings back its libraries and answers a boot query"
if [ "${CI:-}" = true ]; then
  # Earlier runs left the service's own libraries installed: remove them (apt-get skips those
  # that are absent, and removes with them what depends on them), so that `make run` must
  # bring them back, and `make test` GoogleTest.
  DEBIAN_FRONTEND=noninteractive apt-get remove -y libsystemd-dev prometheus-cpp-dev \
    liburing-dev libgtest-dev libbenchmark-dev
else
  echo "not removing this host's libraries (only CI, CI=true, does): make run finds them" \
    "installed"
fi
fresh=$(mktemp -d)
mkdir -p "$fresh/netinstall/Fresh-OS/images/pxeboot" "$fresh/kickstarts"
touch "$fresh/netinstall/Fresh-OS/images/pxeboot/"{vmlinuz,initrd.img} \
  "$fresh/kickstarts/52:54:00:12:34:56.ks"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
rm -rf build-fresh
# A process group of its own, so that stopping it stops the service that make started too.
setsid make run RUN_BUILD_DIR=build-fresh CMAKE_ARGS="-DNETINSTALL_DIR=$fresh/netinstall \
  -DKICKSTART_DIR=$fresh/kickstarts -DPORT=$port -DBASE_URL=http://127.0.0.1:$port" \
  >"$fresh/make-run.log" 2>&1 &
fresh_run=$!
trap 'kill -TERM -- -"$fresh_run" 2>/dev/null || true; rm -rf "$fresh"' EXIT
if ! python3 scripts/ci/boot_query.py "$port" "$fresh_run"; then
  echo "--- make run's output"
  tail -n 40 "$fresh/make-run.log"
  exit 1
fi
grep -F "== installing" "$fresh/make-run.log" || true
kill -TERM -- -"$fresh_run"
wait "$fresh_run" || true
trap - EXIT
rm -rf "$fresh"
