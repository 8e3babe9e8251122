#!/usr/bin/env bash
# Installs the Debian packages the build needs (skipping those already present), then
# configures the release tree in build/ and builds it. Safe to run again at any time.
#   scripts/setup.sh                          every package (the tests' and benchmarks' too), every target
#   scripts/setup.sh tarnwick tarnwick_engine  only what the build needs, only those targets
set -euo pipefail
cd "$(dirname "$0")/.."

# What configuring and building need (the test framework too: the tree is configured
# with its tests, so that the test command only adds to what is built).
packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libsqlite3-dev libzstd-dev librust-blake3-dev libre2-dev libutf8proc-dev libssl-dev
  libexpected-dev nlohmann-json3-dev libgtest-dev
  libcli11-dev libfmt-dev libgit2-dev help2man libssh-dev
)
if (($# == 0)); then
  # The tests (fuzzing, the completion scripts in their shells), the benchmarks' baselines.
  packages+=(clang libclang-rt-14-dev zsh fish b3sum hyperfine sqlite3 libpython3-stdlib)
  # The mirror's SFTP tests start a real OpenSSH server on 127.0.0.1.
  packages+=(openssh-server openssh-client)
  # The TypeScript client's tests need node and npm; a node installed otherwise (with its own
  # npm) is left as it is.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
  # scripts/format.sh (the format check) runs clang-format; one installed otherwise is left as it is.
  command -v clang-format >/dev/null 2>&1 || packages+=(clang-format)
fi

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
if (($#)); then
  cmake --build build --target "$@"
else
  cmake --build build
fi
