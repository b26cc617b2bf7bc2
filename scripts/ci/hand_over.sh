#!/usr/bin/env bash
# CI phase: the tests of a sanitizer build again, every handler handing its loop to another
# thread:  scripts/ci/hand_over.sh build-asan|build-tsan
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/ci/sanitizer_options.sh
echo "== the same, every handler handing its loop to another thread"
# Read by the test servers (tests/support) alone, which give their fronts a hand-over rule that
# takes every handler's loop; the service itself knows nothing of it.
HAND_OVER_EVERY_HANDLER=1 ctest --test-dir "$1" --output-on-failure -j "$(nproc)" -LE netboot
