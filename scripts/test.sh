#!/usr/bin/env bash
# Builds everything and runs every test: the format check, the host tests,
# the modules on real UEFI cores, the host tests under the address and
# undefined-behaviour sanitizers, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
# Every test boot of the images adds to their coverage, printed per function.
cmake --preset default -DBOARD_IMAGE_COVERAGE=ON >/dev/null
cmake --build --preset default
ctest --preset default -j2 -LE realcore
build/boardemu --coverage-runs build/image-coverage
# The real UEFI cores under QEMU, alone on the machine, each within 60 s.
ctest --preset default -L realcore
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
ctest --preset sanitize -j2 -LE realcore
scripts/fuzz-smoke.sh
# A fixed sample of mutants of the module sources, each built into both
# builds and judged by the default suite (docs/testing.md has the full run).
scripts/mutate.py --build-dir build --sample scripts/mutation/sample.txt
