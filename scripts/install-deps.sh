#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need on Debian 12.
# Idempotent: packages already present are left as they are.
set -euo pipefail
packages=(
  build-essential cmake ninja-build g++ pkg-config
  libsqlite3-dev sqlite3 nlohmann-json3-dev libssl-dev openssl ca-certificates
  libboost1.81-dev libboost-json1.81-dev libqrcodegencpp-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-19 libclang-rt-19-dev clang-format
  python3 python3-pytest python3-pytest-xdist python3-websockets python3-cryptography
  iproute2 util-linux procps tcpdump strace
  chromium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
