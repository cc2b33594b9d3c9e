#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for a short while (FUZZ_SECONDS,
# 15 by default) from its regression corpus, two at a time; a surface's image
# target (<surface>-image, of the build without sanitizers) starts from the
# surface's corpus. New inputs go to build-fuzz/smoke/<target>, never into
# the repository. Fails on any finding (crash, sanitizer report, refusal of
# the board, failed check, hang).
set -euo pipefail
cd "$(dirname "$0")/.."
export FUZZ_SECONDS=${FUZZ_SECONDS:-15}
export WORK=build-fuzz/smoke
for preset in fuzz fuzz-images; do
  cmake --preset $preset >/dev/null
  cmake --build --preset $preset
done
rm -rf "$WORK"
mkdir -p "$WORK"

run_target() {
  local name=$1
  local corpus=${name%-image}
  local log="$WORK/$name.log" build=build-fuzz
  [ "$corpus" = "$name" ] || build=build-fuzz-images
  mkdir -p "$WORK/$name"
  if "$build/${name//-/_}_fuzz" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$WORK/$name-" "$WORK/$name" "fuzz/corpus/$corpus" >"$log" 2>&1; then
    echo "$name: $(grep -o 'number_of_executed_units: [0-9]*' "$log" | cut -d' ' -f2) inputs, no finding"
  else
    echo "$name: FINDING (input and log in $WORK)"
    tail -n 40 "$log"
    return 1
  fi
}
export -f run_target

printf '%s\n' hob-list heap-list mailbox vpd bus-topology s3 pei-bus format image-loader board-file \
  hob-list-image heap-list-image mailbox-image vpd-image bus-topology-image s3-image pei-bus-image |
  xargs -P 2 -I{} bash -c 'run_target {}'
