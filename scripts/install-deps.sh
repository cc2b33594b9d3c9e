#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Only these packages and what they depend on: the ones they merely
# recommend (a desktop's worth of graphics, sound and fonts for QEMU, gnuplot
# and lcov) would double what a fresh machine downloads and unpacks. Those
# of them that are needed are named: clang's sanitizer and fuzzer runtimes
# (libclang-rt-dev), and pkg-config, which CMake's package checks run.
set -euo pipefail
packages=(cmake ninja-build pkg-config g++ clang libclang-rt-dev lld llvm libgtest-dev libgmock-dev libbenchmark-dev
          libyaml-cpp-dev libcli11-dev libunicorn-dev libcapstone-dev clang-format python3 uefitool-cli
          qemu-system-x86 ovmf ovmf-ia32 gdb liblzma-dev gnuplot-nox bc time lcov)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
