#!/usr/bin/env bash
# CI phase: the README's test command, which brings back GoogleTest.
set -euo pipefail
cd "$(dirname "$0")/../.."
echo "== make test"
make test
