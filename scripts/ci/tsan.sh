#!/usr/bin/env bash
# CI phase: every test under ThreadSanitizer, in build-tsan.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/ci/sanitizer_options.sh
echo "== tests under ThreadSanitizer"
make test BUILD_DIR=build-tsan CMAKE_ARGS="-DSANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug"
