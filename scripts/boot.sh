#!/usr/bin/env bash
# Builds everything and boots the built-in default board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
build/boardemu "$@"
