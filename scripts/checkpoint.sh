#!/usr/bin/env bash
# Sets everything up, then takes a checkpoint of the given project directory (default:
# the current one) and prints the engine's one-line answer.
set -euo pipefail
project="${1:-$PWD}"
message="${2:-checkpoint from scripts/checkpoint.sh}"
here="$(cd "$(dirname "$0")/.." && pwd)"
project="$(cd "$project" && pwd)"

"$here/scripts/setup.sh" >&2

json_string() {
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

printf '{"command":"checkpoint_create","root":%s,"message":%s}\n' \
  "$(json_string "$project")" "$(json_string "$message")" | "$here/build/bin/tarnwick_engine"
