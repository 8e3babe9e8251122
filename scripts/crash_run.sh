#!/usr/bin/env bash
# The full crash-consistency run: a project of about 20,000 files, the engine killed with
# SIGKILL at 20 random moments of each of creation, full restore and retention, and every
# checkpoint restored byte for byte after each kill. Takes about 20 minutes on 2 cores
# and about 1 GiB under the temporary folder. A failed
# run prints its seed; pass it back to replay it:
#   scripts/crash_run.sh            # a fresh seed
#   scripts/crash_run.sh 12345      # replay seed 12345
# TARNWICK_CRASH_FILES and TARNWICK_CRASH_KILLS override the size and the number of kills.
set -euo pipefail
cd "$(dirname "$0")/.."
seed="${1:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
cmake --build build --target tarnwick_tests tarnwick_engine >/dev/null
TARNWICK_CRASH_FILES="${TARNWICK_CRASH_FILES:-20000}" \
TARNWICK_CRASH_KILLS="${TARNWICK_CRASH_KILLS:-20}" \
TARNWICK_CRASH_SEED="$seed" \
  build/bin/tarnwick_tests --gtest_filter='CrashConsistency.*'
