#!/usr/bin/env bash
# Builds what a boot needs (boardemu, imagetool, the images and their volume;
# not the tests or benchmarks, which scripts/test.sh builds) and boots the
# built-in default board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target boardemu imagetool BoardPei_image BoardDxe_image BoardFirmware_volume
build/boardemu "$@"
