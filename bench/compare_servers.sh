#!/usr/bin/env bash
# `make bench`: the service side by side with nginx, h2o and lighttpd (two sets: as fast as they
# go, and doing the service's duties) on the same files, in one run. Builds a Release binary
# whose compiled-in settings point at the benchmark fixtures and the rack client, installs what
# it needs from Debian packages when missing (the load tool and the peer servers among them),
# then hands over to bench/compare, which starts the seven servers, drives them in rounds and
# prints the table. A second build with METRICS_PORT set serves the rows that measure what
# counting costs, a third with BENCH_WITHOUT_DUTIES=ON (a measurement build, never shipped) the
# rows the service's duties touch.
#
# Durations: BENCH_SECONDS per load measurement (default 4), BENCH_SLOW_SECONDS for the
# slow-header phase (default 10). BENCH_ROWS=<text>[,<text>...] runs only the rows whose
# key holds one of them. BENCH_ROUNDS rounds per row (default 3), BENCH_RACK_MACHINES machines in
# the rack (default 100; "100,1000" for both), BENCH_HOLDING_PEERS the peers of the waiting and
# stalled rows (fast, duties or all; default fast).
# BENCH_PERF=1 adds a table of system calls, CPU time and context switches per request.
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
# The port is compiled in: keep the cached one while it is free, so reruns skip the rebuild.
cached=$(sed -n 's/^PORT:STRING=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
PORT=$(python3 bench/compare free-port "${cached:-0}")

cmake -S . -B "$BUILD_DIR" -G "$GENERATOR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DBUILD_BENCHMARKS=OFF -DBUILD_FUZZERS=OFF \
  -DNETINSTALL_DIR="$FIXTURES/netinstall" -DKICKSTART_DIR="$FIXTURES/kickstarts" \
  -DPORT="$PORT" -DBASE_URL="http://127.0.0.1:$PORT" >/dev/null
cmake --build "$BUILD_DIR" -j 2 --target pixiecore-api

# The same service with its metrics page on, for the rows that measure what counting costs: a
# build of its own (the ports are compiled in), its ports kept while free, as above.
METRICS_BUILD="$BUILD_DIR/with-metrics"
cachedPort=$(sed -n 's/^PORT:STRING=//p' "$METRICS_BUILD/CMakeCache.txt" 2>/dev/null || true)
cachedPage=$(sed -n 's/^METRICS_PORT:STRING=//p' "$METRICS_BUILD/CMakeCache.txt" 2>/dev/null || true)
COUNTED_PORT=$(python3 bench/compare free-port "${cachedPort:-0}")
while [ "$COUNTED_PORT" = "$PORT" ]; do COUNTED_PORT=$(python3 bench/compare free-port 0); done
PAGE_PORT=$(python3 bench/compare free-port "${cachedPage:-0}")
while [ "$PAGE_PORT" = "$PORT" ] || [ "$PAGE_PORT" = "$COUNTED_PORT" ]; do
  PAGE_PORT=$(python3 bench/compare free-port 0)
done
cmake -S . -B "$METRICS_BUILD" -G "$GENERATOR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DBUILD_BENCHMARKS=OFF -DBUILD_FUZZERS=OFF \
  -DNETINSTALL_DIR="$FIXTURES/netinstall" -DKICKSTART_DIR="$FIXTURES/kickstarts" \
  -DPORT="$COUNTED_PORT" -DBASE_URL="http://127.0.0.1:$COUNTED_PORT" \
  -DMETRICS_PORT="$PAGE_PORT" >/dev/null
cmake --build "$METRICS_BUILD" -j 2 --target pixiecore-api
# The same service without its duties per request, beside it in the rows they touch: a build of
# its own on a port of its own, kept while free, as above.
NO_DUTIES_BUILD="$BUILD_DIR/without-duties"
cachedNoDuties=$(sed -n 's/^PORT:STRING=//p' "$NO_DUTIES_BUILD/CMakeCache.txt" 2>/dev/null || true)
NO_DUTIES_PORT=$(python3 bench/compare free-port "${cachedNoDuties:-0}")
while [ "$NO_DUTIES_PORT" = "$PORT" ] || [ "$NO_DUTIES_PORT" = "$COUNTED_PORT" ] ||
  [ "$NO_DUTIES_PORT" = "$PAGE_PORT" ]; do
  NO_DUTIES_PORT=$(python3 bench/compare free-port 0)
done
cmake -S . -B "$NO_DUTIES_BUILD" -G "$GENERATOR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DBUILD_BENCHMARKS=OFF -DBUILD_FUZZERS=OFF \
  -DNETINSTALL_DIR="$FIXTURES/netinstall" -DKICKSTART_DIR="$FIXTURES/kickstarts" \
  -DPORT="$NO_DUTIES_PORT" -DBASE_URL="http://127.0.0.1:$NO_DUTIES_PORT" \
  -DBENCH_WITHOUT_DUTIES=ON >/dev/null
cmake --build "$NO_DUTIES_BUILD" -j 2 --target pixiecore-api
RACK_CLIENT="$BUILD_ABS/rack_boot_client"
if [ ! -x "$RACK_CLIENT" ] || [ bench/rack_boot_client.cpp -nt "$RACK_CLIENT" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -pthread bench/rack_boot_client.cpp -o "$RACK_CLIENT"
fi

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

python3 bench/compare run --binary "$BUILD_ABS/pixiecore-api" --rack-client "$RACK_CLIENT" \
  --port "$PORT" --metrics-binary "$BUILD_ABS/with-metrics/pixiecore-api" \
  --metrics-binary-port "$COUNTED_PORT" --metrics-port "$PAGE_PORT" \
  --no-duties-binary "$BUILD_ABS/without-duties/pixiecore-api" --no-duties-port "$NO_DUTIES_PORT" \
  --fixtures "$FIXTURES" \
  --work "$BUILD_ABS" --pids-file "$PIDS_FILE" --results bench/results &
runner=$!
# Waiting in the background lets Ctrl-C and SIGTERM reach this trap at once.
trap 'kill -TERM "$runner" 2>/dev/null; wait "$runner"; exit 130' INT TERM
wait "$runner"
