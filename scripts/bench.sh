#!/usr/bin/env bash
# Sets everything up, then runs every benchmark (bench/*_bench.cpp); each prints its
# figures and ratios. Pass benchmark names to run only those, e.g. scripts/bench.sh collect_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >&2
if (($#)); then names=("$@"); else names=(); for f in bench/*_bench.cpp; do names+=("$(basename "$f" .cpp)"); done; fi
for name in "${names[@]}"; do
  echo "== $name"
  "build/bin/$name"
done
