#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the unit and end-to-end tests on the
# release build, the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and every libFuzzer target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
fuzz_seconds="${TARNWICK_FUZZ_SECONDS:-30}"

./scripts/setup.sh

echo "== format check"
./scripts/format.sh --check

echo "== unit and end-to-end tests (release)"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== TypeScript client against the release engine"
(cd clients/typescript && npm ci --no-audit --no-fund && TARNWICK_ENGINE="$PWD/../../build/bin/tarnwick_engine" npm test)

echo "== unit and end-to-end tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON -DTARNWICK_BENCH=OFF >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF >/dev/null
cmake --build build-fuzz
shopt -s nullglob
for target in fuzz/*_fuzz.cpp; do
  name="$(basename "$target" .cpp)"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "-- $name"
  "build-fuzz/bin/$name" -max_total_time="$fuzz_seconds" -max_len=65536 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" "${seeds[@]}"
done
echo "== all tests passed"
