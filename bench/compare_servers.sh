#!/usr/bin/env bash
# `make bench`: the service side by side with nginx, h2o and lighttpd (two sets: as fast as they
# go, and doing the service's duties) on the same files, in one run. Builds a Release binary
# whose compiled-in settings point at the benchmark fixtures and the rack client, installs what
# it needs from Debian packages when missing (the load tool and the peer servers among them),
# then hands over to bench/compare, which starts the seven servers, drives them in rounds and
# prints the table. A second build with METRICS_PORT set serves the rows that measure what
# counting costs, a third with install-once on (INSTALL_STATE_DIR set) runs beside the service
# in the boot-query rows. The servers run on cores of their own, the load clients on the others.
#
# Durations: BENCH_SECONDS per load measurement (default 4), BENCH_SLOW_SECONDS for the
# slow-header phase (default 10). BENCH_ROWS=<text>[,<text>...] runs only the rows whose
# key holds one of them. BENCH_ROUNDS rounds per row (default 3), BENCH_RACK_MACHINES machines in
# the rack (default "100,1000": both), BENCH_HOLDING_PEERS the peers of the waiting and
# stalled rows (fast, duties or all; default fast).
# BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (taskset lists) split the cores between the servers and
# the load clients (default: the first half for the servers, the rest for the clients).
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONDONTWRITEBYTECODE=1

BUILD_DIR=${BENCH_BUILD_DIR:-build-compare}
scripts/install_packages.sh bench
GENERATOR=$(command -v ninja >/dev/null && echo Ninja || echo "Unix Makefiles")

# 10,000 idle and 1,000 slow (or 1,000 stalled) connections are held at once, on both ends of
# each.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

mkdir -p "$BUILD_DIR"
BUILD_ABS=$(cd "$BUILD_DIR" && pwd)
FIXTURES="$BUILD_ABS/fixtures"

# Ports are compiled in: a build keeps the one its cache holds for a setting ($2, as PORT) while
# that stays free and no other build here has it, so reruns skip the rebuild. Sets variable $3.
taken=" "
portFor() {
  local cached candidate
  cached=$(sed -n "s/^$2:STRING=//p" "$1/CMakeCache.txt" 2>/dev/null || true)
  candidate=$(python3 bench/compare free-port "${cached:-0}")
  while [[ $taken == *" $candidate "* ]]; do candidate=$(python3 bench/compare free-port 0); done
  taken+="$candidate "
  printf -v "$3" '%s' "$candidate"
}

# A Release build of the service in $1 serving the fixtures on port $2; more CMake settings after.
buildService() {
  local dir=$1 port=$2
  shift 2
  cmake -S . -B "$dir" -G "$GENERATOR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DBUILD_BENCHMARKS=OFF -DBUILD_FUZZERS=OFF \
    -DNETINSTALL_DIR="$FIXTURES/netinstall" -DKICKSTART_DIR="$FIXTURES/kickstarts" \
    -DPORT="$port" -DBASE_URL="http://127.0.0.1:$port" "$@" >/dev/null
  cmake --build "$dir" -j 2 --target pixiecore-api
}

portFor "$BUILD_DIR" PORT PORT
buildService "$BUILD_DIR" "$PORT"

# The same service with its metrics page on, for the rows that measure what counting costs.
METRICS_BUILD="$BUILD_DIR/with-metrics"
portFor "$METRICS_BUILD" PORT COUNTED_PORT
portFor "$METRICS_BUILD" METRICS_PORT PAGE_PORT
buildService "$METRICS_BUILD" "$COUNTED_PORT" -DMETRICS_PORT="$PAGE_PORT"

# The same service with install-once on, its records in a folder of the build emptied each run.
INSTALL_ONCE_BUILD="$BUILD_DIR/install-once"
INSTALL_STATE="$BUILD_ABS/install-once-state"
rm -rf "$INSTALL_STATE" && mkdir -p "$INSTALL_STATE"
portFor "$INSTALL_ONCE_BUILD" PORT INSTALL_ONCE_PORT
buildService "$INSTALL_ONCE_BUILD" "$INSTALL_ONCE_PORT" -DINSTALL_STATE_DIR="$INSTALL_STATE"

# The load clients of our own: the rack, and downloads read 1 MiB a call.
for client in rack_boot_client download_client; do
  if [ ! -x "$BUILD_ABS/$client" ] || [ "bench/$client.cpp" -nt "$BUILD_ABS/$client" ]; then
    g++ -std=c++20 -O2 -Wall -Wextra -pthread "bench/$client.cpp" -o "$BUILD_ABS/$client"
  fi
done

# bench/compare stops what it started when told to (SIGTERM); should it die itself, the pids it
# recorded are stopped here.
PIDS_FILE="$BUILD_ABS/running.pids"
: >"$PIDS_FILE"
stopRecorded() {
  local pid
  while read -r pid; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done <"$PIDS_FILE"
}
trap stopRecorded EXIT

python3 bench/compare run --binary "$BUILD_ABS/pixiecore-api" \
  --rack-client "$BUILD_ABS/rack_boot_client" --download-client "$BUILD_ABS/download_client" \
  --port "$PORT" --metrics-binary "$BUILD_ABS/with-metrics/pixiecore-api" \
  --metrics-binary-port "$COUNTED_PORT" --metrics-port "$PAGE_PORT" \
  --install-once-binary "$BUILD_ABS/install-once/pixiecore-api" \
  --install-once-port "$INSTALL_ONCE_PORT" \
  --fixtures "$FIXTURES" \
  --work "$BUILD_ABS" --pids-file "$PIDS_FILE" --results bench/results &
runner=$!
# Waiting in the background lets Ctrl-C and SIGTERM reach this trap at once.
trap 'kill -TERM "$runner" 2>/dev/null; wait "$runner"; exit 130' INT TERM
wait "$runner"
