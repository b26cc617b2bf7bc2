#!/usr/bin/env bash
# CI phase: the micro benchmarks build, in build-bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
echo "== benchmarks build"
# libbenchmark-dev, removed by the fresh-machine phase, comes back here: no make target that CI
# runs needs it.
scripts/install_packages.sh ci
cmake -S . -B build-bench -G Ninja -DBUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=Release
cmake --build build-bench -j "$(nproc)"
