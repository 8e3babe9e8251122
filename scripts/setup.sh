#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need (skipping
# those already present), then configures and builds the release tree in build/.
# Safe to run again at any time.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libsqlite3-dev libzstd-dev librust-blake3-dev libre2-dev libutf8proc-dev libssl-dev
  libexpected-dev nlohmann-json3-dev libgtest-dev
  clang libclang-rt-14-dev
  libcli11-dev libfmt-dev
  b3sum hyperfine sqlite3 libpython3-stdlib
)
# The TypeScript client's tests need node and npm; a node installed otherwise (with its own
# npm) is left as it is.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
# scripts/format.sh runs clang-format; one installed otherwise is left as it is.
command -v clang-format >/dev/null 2>&1 || packages+=(clang-format)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  echo "installing: ${missing[*]}"
  if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
