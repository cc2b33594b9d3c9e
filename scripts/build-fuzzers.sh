#!/usr/bin/env bash
# Builds every fuzz target the way hosted continuous-fuzzing services and
# their CI-run variant call a project's build script:
#   CC, CXX, CFLAGS, CXXFLAGS  the compilers and flags, with the sanitizer and
#                              the coverage instrumentation (-fsanitize=fuzzer-no-link)
#   LIB_FUZZING_ENGINE         what links the fuzzing engine: a flag or a library
#   OUT                        where each target goes, with <target>_seed_corpus.zip
#                              (its surface's regression corpus), <target>.options
#                              and, where one helps, <target>.dict
#   WORK                       the folder for the build tree (a temporary one if unset)
# For example, here:
#   CC=clang CXX=clang++ CFLAGS=-fsanitize=address,fuzzer-no-link CXXFLAGS=-fsanitize=address,fuzzer-no-link \
#   LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT=/tmp/out scripts/build-fuzzers.sh
set -euo pipefail
for variable in CC CXX LIB_FUZZING_ENGINE OUT; do
  [ -n "${!variable:-}" ] || { echo "build-fuzzers: $variable is not set" >&2; exit 2; }
done
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${WORK:-$(mktemp -d)}
mkdir -p "$OUT"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOARD_FUZZ=ON \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_FLAGS="${CFLAGS:-}" \
  -DCMAKE_CXX_FLAGS="${CXXFLAGS:-}" -DBOARD_FUZZ_ENGINE="$LIB_FUZZING_ENGINE"
cmake --build "$build" --target fuzz_targets

count=0
for binary in "$build"/*_fuzz; do
  [ -x "$binary" ] || continue
  name=$(basename "$binary")
  # hob_list_fuzz and hob_list_image_fuzz share fuzz/corpus/hob-list.
  surface=${name%_fuzz}
  surface=${surface%_image}
  surface=${surface//_/-}
  cp "$binary" "$OUT/$name"
  rm -f "$OUT/${name}_seed_corpus.zip"
  (cd "$repo/fuzz/corpus/$surface" && cmake -E tar cf "$OUT/${name}_seed_corpus.zip" --format=zip -- *)
  max_len=4096
  [ "$surface" = board-file ] && max_len=8192
  printf '[libfuzzer]\nmax_len = %s\ntimeout = 10\nrss_limit_mb = 2048\n' "$max_len" >"$OUT/$name.options"
  if [ -f "$repo/fuzz/dictionaries/$surface.dict" ]; then
    cp "$repo/fuzz/dictionaries/$surface.dict" "$OUT/$name.dict"
    printf 'dict = %s.dict\n' "$name" >>"$OUT/$name.options"
  fi
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "build-fuzzers: the build made no fuzz targets" >&2; exit 1; }
echo "build-fuzzers: $count targets in $OUT"
