#!/usr/bin/env bash
# Builds everything and runs every test: the format check, the host tests,
# the same tests under the address and undefined-behaviour sanitizers, and a
# short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default -j2
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
ctest --preset sanitize -j2
scripts/fuzz-smoke.sh
