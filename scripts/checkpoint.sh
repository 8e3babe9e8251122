#!/usr/bin/env bash
# Sets everything up, then takes a checkpoint of the given project directory (default:
# the current one) through the command line and shows the newest checkpoints.
set -euo pipefail
project="${1:-$PWD}"
message="${2:-checkpoint from scripts/checkpoint.sh}"
here="$(cd "$(dirname "$0")/.." && pwd)"
project="$(cd "$project" && pwd)"

# Only the two executables it runs: the tests and benchmarks are built by scripts/test.sh.
"$here/scripts/setup.sh" tarnwick tarnwick_engine >&2

"$here/build/bin/tarnwick" -C "$project" checkpoint -m "$message"
echo
"$here/build/bin/tarnwick" -C "$project" log -n 10
