#!/usr/bin/env bash
# Builds everything and runs every test: the format check, the host tests,
# the modules on real UEFI cores, the host tests under the address and
# undefined-behaviour sanitizers, and a short run of every fuzz target.
# Each phase ends with a line "phase: NAME SECONDS s", the last one with the
# whole run's.
set -euo pipefail
cd "$(dirname "$0")/.."

phase() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "phase: $name $((SECONDS - start)) s"
  return $status
}

phase deps scripts/install-deps.sh
phase format scripts/check-format.sh
# The reviewed equivalents and CI's sample name mutants of today's sources:
# a stale entry fails here, not after the build.
phase mutant-lists bash -c 'scripts/mutate.py --list >/dev/null &&
  scripts/mutate.py --sample scripts/mutation/sample.txt --list >/dev/null'
# Every test boot of the images adds to their coverage; the suite's last test
# checks it against tests/ImageCoverage.yaml. The report per function is
# printed, and its HTML form with the source lines is left in
# build/image-coverage/html/index.html, also when the suite fails.
cmake --preset default -DBOARD_IMAGE_COVERAGE=ON >/dev/null
phase default-build cmake --build --preset default
suite=0
phase default-suite ctest --preset default -j2 -LE realcore || suite=$?
coverage_report() {
  build/boardemu --coverage-runs build/image-coverage --coverage build/image-coverage/images.info \
    --coverage-check tests/ImageCoverage.yaml || true
  genhtml --quiet --branch-coverage --title "Image coverage" --output-directory build/image-coverage/html \
    build/image-coverage/images.info
}
phase coverage-report coverage_report
[ "$suite" -eq 0 ]
# The real UEFI cores under QEMU, each boot alone on the machine and within
# 150 s; the platform images they boot are made before them, two at a time.
phase realcore ctest --preset default -j2 -L realcore
cmake --preset sanitize >/dev/null
phase sanitize-build cmake --build --preset sanitize
phase sanitize-suite ctest --preset sanitize -j2 -LE realcore
phase fuzz-smoke scripts/fuzz-smoke.sh
# A fixed sample of mutants of the module sources, each built into both
# builds and judged by the default suite (docs/testing.md has the full run).
phase mutation-sample scripts/mutate.py --build-dir build --sample scripts/mutation/sample.txt
echo "phase: all $SECONDS s"
