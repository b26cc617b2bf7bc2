#!/usr/bin/env bash
# CI phase: every test under AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/ci/sanitizer_options.sh
echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
make test BUILD_DIR=build-asan CMAKE_ARGS="-DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
