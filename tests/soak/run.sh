#!/usr/bin/env bash
# Soak test: builds a Release binary whose settings point at a fixture tree and a free loopback
# port, runs the mixed client load of soak.py against it for SOAK_SECONDS (default 600), and
# fails unless the service still answers with its descriptors, threads and memory back near
# where they started.
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1
cd "$(dirname "$0")/../.."
BUILD_DIR=${SOAK_BUILD_DIR:-build-soak}
SECONDS_TO_RUN=${SOAK_SECONDS:-600}
fixture="$PWD/$BUILD_DIR/fixture"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 tests/soak/make_fixture.py "$fixture"
cmake -S . -B "$BUILD_DIR" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
  -DNETINSTALL_DIR="$fixture/netinstall" -DKICKSTART_DIR="$fixture/kickstarts" \
  -DBASE_URL="http://127.0.0.1:$port" -DDEFAULT_OS=Fedora-Soak -DPORT="$port" >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target pixiecore-api

"./$BUILD_DIR/pixiecore-api" 2>"$BUILD_DIR/service.log" &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null || true' EXIT
python3 tests/soak/soak.py --port "$port" --pid "$service" --seconds "$SECONDS_TO_RUN" \
  --fixture "$fixture"
