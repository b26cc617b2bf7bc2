#!/usr/bin/env bash
# A fuzz campaign: each named target in turn, one process at a time, until it has run
# MAX_RUNS inputs or its minutes are up. Scratch corpora and logs go under build-fuzz/; the
# checked-in seeds are read only. Usage: fuzz/campaign.sh target:minutes ...
set -uo pipefail
cd "$(dirname "$0")/.."
MAX_RUNS=${MAX_RUNS:-10000000}
out=build-fuzz/campaign
mkdir -p "$out"
for run in "$@"; do
  name=${run%%:*}
  minutes=${run##*:}
  mkdir -p "build-fuzz/corpus/$name"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  start=$(date +%s)
  "build-fuzz/fuzz/${name}_fuzz" -max_total_time=$((minutes * 60)) -runs="$MAX_RUNS" \
    -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$out/${name}-" "build-fuzz/corpus/$name" "fuzz/corpus/$name" \
    >"$out/$name.log" 2>&1
  status=$?
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$name.log" | grep -o '[0-9]*$')
  last=$(grep -E '^#[0-9]+' "$out/$name.log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')
  echo "$name status=$status runs=${runs:-?} seconds=$(($(date +%s) - start)) $last" | tee -a "$out/summary"
done
