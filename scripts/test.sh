#!/usr/bin/env bash
# Builds everything and runs every test: the format check, the host tests,
# the modules on real UEFI cores, the host tests under the address and
# undefined-behaviour sanitizers, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
# The reviewed equivalents and CI's sample name mutants of today's sources:
# a stale entry fails here, not after the build.
scripts/mutate.py --list >/dev/null
scripts/mutate.py --sample scripts/mutation/sample.txt --list >/dev/null
# Every test boot of the images adds to their coverage; the suite's last test
# checks it against tests/ImageCoverage.yaml. The report per function is
# printed, and its HTML form with the source lines is left in
# build/image-coverage/html/index.html, also when the suite fails.
cmake --preset default -DBOARD_IMAGE_COVERAGE=ON >/dev/null
cmake --build --preset default
suite=0
ctest --preset default -j2 -LE realcore || suite=$?
build/boardemu --coverage-runs build/image-coverage --coverage build/image-coverage/images.info \
  --coverage-check tests/ImageCoverage.yaml || true
genhtml --quiet --branch-coverage --title "Image coverage" --output-directory build/image-coverage/html \
  build/image-coverage/images.info
[ "$suite" -eq 0 ]
# The real UEFI cores under QEMU, alone on the machine, each within 150 s.
ctest --preset default -L realcore
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
ctest --preset sanitize -j2 -LE realcore
scripts/fuzz-smoke.sh
# A fixed sample of mutants of the module sources, each built into both
# builds and judged by the default suite (docs/testing.md has the full run).
scripts/mutate.py --build-dir build --sample scripts/mutation/sample.txt
