#!/usr/bin/env bash
# CI phase: bounded runs of every fuzz target, in build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/ci/sanitizer_options.sh
echo "== fuzzing: the request reader and the whole server 45 s each, every other target 15 s"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DBUILD_FUZZERS=ON \
  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$(nproc)"
# New inputs go to scratch corpora (first directory); the checked-in seeds stay as they are.
for target in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  seconds=15
  case "$name" in request_reader | server) seconds=45 ;; esac
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  mkdir -p "build-fuzz/corpus/$name"
  "$target" -max_total_time=$seconds -max_len=4096 -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
    -artifact_prefix="build-fuzz/$name-" "build-fuzz/corpus/$name" "fuzz/corpus/$name"
done
echo "== fuzzing: the whole server again, every handler handing its loop to another thread"
# Leak checks stay with the run above: between inputs a spare thread may be ending, its
# thread-local buffers not yet freed, which the per-input leak check takes for a leak.
HAND_OVER_EVERY_HANDLER=1 build-fuzz/fuzz/server_fuzz -max_total_time=30 -max_len=4096 -timeout=10 -detect_leaks=0 \
  -rss_limit_mb=2048 -dict=fuzz/server.dict -artifact_prefix=build-fuzz/server-handover- \
  build-fuzz/corpus/server fuzz/corpus/server
